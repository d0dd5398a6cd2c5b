#include "apptraffic/base/host_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

// A child that sits in pause() under a chosen command name.
Child pausedChild(const char* name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    for (;;) ::pause();
  }
  return Child(pid);
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

TEST(ReadHost, IdentifiesALiveProcessEvenWithParenthesesAndBlanksInItsName) {
  Child child = pausedChild("a) b (c");
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(child.pid());
    return id.ok() && id->start != "";
  }));
  auto id = readHost(child.pid());
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->pid, child.pid());
  EXPECT_EQ(id->uid, 0u);
  EXPECT_EQ(id->executable, selfExe());
  EXPECT_EQ(id->start.find_first_not_of("0123456789"), std::string::npos) << id->start;
  EXPECT_TRUE(alive(*id));
  child.kill(SIGKILL);
  child.wait();
  EXPECT_FALSE(alive(*id));
}

// An open /proc/<pid> directory stays with its process: once that ended, it
// never reads as whichever process got the pid next.
TEST(ReadHost, AnOpenProcDirectoryNeverReadsAsTheNextHolderOfThePid) {
  Child first = pausedChild("first");
  const pid_t pid = first.pid();
  UniqueFd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  ASSERT_TRUE(eventually([&] { return readHostAt(dir.get(), pid).ok(); }));
  first.kill(SIGKILL);
  first.wait();

  // Hand the pid to a new process (unless another process on the machine
  // takes it first, which leaves only the weaker check below).
  { std::ofstream("/proc/sys/kernel/ns_last_pid") << (pid - 1); }
  Child second = pausedChild("second");
  auto stale = readHostAt(dir.get(), pid);
  EXPECT_FALSE(stale.ok()) << "read " << stale->executable << " started at " << stale->start;
  // (Started within the same clock tick, the two even share a start time.)
  if (second.pid() == pid) {
    EXPECT_TRUE(eventually([&] { return readHost(pid).ok(); }));
  }
}

TEST(ReadHost, RefusesProcessesItCannotTrust) {
  // A zombie: exited, not yet reaped.
  pid_t zombie = ::fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(eventually([&] { return !readHost(zombie).ok(); }));
  EXPECT_EQ(readHost(zombie).error().text(), "无法验证宿主程序路径");
  ::waitpid(zombie, nullptr, 0);

  // An executable replaced on disk after start.
  installFixture("control_client", "/tmp/deleted_host");
  UniqueFd keepStdin;
  Child deleted = spawn({"/tmp/deleted_host", "/nonexistent"}, {.stdinWriter = &keepStdin});
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(deleted.pid());
    return id.ok() && id->executable == "/tmp/deleted_host";
  }));
  ::unlink("/tmp/deleted_host");
  EXPECT_EQ(readHost(deleted.pid()).error().text(), "无法验证宿主程序路径");

  // A process in another network namespace.
  Child elsewhere = spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "60"});
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(elsewhere.pid());
    return !id.ok() && id.error().text() == "宿主网络命名空间不一致";
  })) << readHost(elsewhere.pid()).error().text();

  EXPECT_EQ(readHost(1).error().text(), "宿主进程无效");
  EXPECT_EQ(readHost(0).error().text(), "宿主进程无效");
  EXPECT_EQ(readHost(-5).error().text(), "宿主进程无效");
  EXPECT_EQ(readHost(4194303).error().text(), "宿主进程不存在");
}

}  // namespace
}  // namespace velnor::test
