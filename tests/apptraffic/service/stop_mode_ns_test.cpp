// Stop mode of the real program ("--stop --uid N") in a private network and
// mount namespace: against no helper, a stale socket, a lock held by a helper
// that does not listen, stand-ins that answer in every way a helper might,
// and a real helper.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

constexpr uid_t kUid = 4545;

RunResult stopMode() { return run({helperBinary(), "--stop", "--uid", std::to_string(kUid)}); }

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A socket file nobody listens on, as a crashed helper leaves it.
void staleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Capture left by a helper that is gone: journal table, rules and routes,
// plus the recovery guard and marker.
void leaveCaptureOfADeadHelper() {
  Child gone = spawn({"/bin/true"});
  const pid_t pid = gone.pid();
  gone.wait();
  installInterruptedStart(captureJournal{kUid, pid, "99", 0x5A0000AA, 30001, 1});
  mustRun("nft", {"-f", "-"}, "table inet " + guardTableName(kUid) + " { comment \"" + guardComment(kUid) + "\"; }");
  { std::ofstream(recoveryMarkerPath(kUid)) << ""; }
  ::chmod(recoveryMarkerPath(kUid).c_str(), 0600);
}

class StopModeTest : public ::testing::Test {
 protected:
  // Each test starts from an empty /run of its own when run alone; these
  // make a run of all of them in one process behave the same.
  void TearDown() override {
    ::unlink(controlSocketPath(kUid).c_str());
    ::unlink(recoveryMarkerPath(kUid).c_str());
  }
};

TEST_F(StopModeTest, SucceedsWithoutAHelperAndCreatesTheLockFile) {
  RunResult r = stopMode();
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(lockFilePath(kUid).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StopModeTest, RemovesLeftoverCaptureAndAStaleSocket) {
  leaveCaptureOfADeadHelper();
  staleSocket(controlSocketPath(kUid));
  RunResult r = stopMode();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(pathExists(controlSocketPath(kUid)));
  EXPECT_FALSE(pathExists(recoveryMarkerPath(kUid)));
  EXPECT_EQ(leftovers(), "");
}

TEST_F(StopModeTest, RemovesNothingWhileAnotherHelperHoldsTheLock) {
  leaveCaptureOfADeadHelper();
  staleSocket(controlSocketPath(kUid));
  const std::string before = leftovers();
  {
    auto lock = lockUser(kUid);  // a helper that has the lock but does not listen
    ASSERT_TRUE(lock.ok());
    RunResult r = stopMode();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "该用户已有分流辅助程序\n");
    EXPECT_EQ(leftovers(), before);
    EXPECT_TRUE(pathExists(controlSocketPath(kUid)));
    EXPECT_TRUE(pathExists(recoveryMarkerPath(kUid)));
  }
  EXPECT_EQ(stopMode().status, 0) << "once the lock is free";
  EXPECT_EQ(leftovers(), "");
}

TEST_F(StopModeTest, RefusesAnotherFileAtTheSocketPathAfterCleaningUp) {
  leaveCaptureOfADeadHelper();
  { std::ofstream(controlSocketPath(kUid)) << "not a socket"; }
  RunResult r = stopMode();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "残留控制路径无效\n");
  EXPECT_TRUE(pathExists(controlSocketPath(kUid))) << "the foreign file is left alone";
  EXPECT_EQ(leftovers(), "");
}

struct Responder {
  Child child;
  LineChannel channel;
};

Responder startResponder(const std::string& body, uid_t uid = 0) {
  UniqueFd out;
  SpawnOptions o;
  o.captureStdout = &out;
  std::vector<std::string> argv = {fixtureBinary("capture_stop_responder"), controlSocketPath(kUid), body};
  if (uid != 0) argv.push_back(std::to_string(uid));
  Responder r{spawn(argv, o), LineChannel(UniqueFd(), std::move(out))};
  EXPECT_EQ(r.channel.readLine(), "ready");
  return r;
}

TEST_F(StopModeTest, ReportsWhatTheRunningHelperAnswers) {
  const std::string unconfirmed = "捕获停止尚未确认\n";
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {R"({"active":false,"capture_released":true})", 0, ""},
      {R"({"active":false,"error":""})", 0, ""},
      {R"({"active":false,"error":"辅助程序退出时无法确认捕获已解除"})", 1, "辅助程序退出时无法确认捕获已解除\n"},
      {R"({"active":true})", 1, unconfirmed},
      {R"({"active":"false"})", 1, unconfirmed},
      {R"({"supported":true})", 1, unconfirmed},
      {R"([{"active":false}])", 1, unconfirmed},
      {"not json", 1, unconfirmed},
  };
  for (const auto& c : cases) {
    Responder helper = startResponder(c.body);
    RunResult r = stopMode();
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
    EXPECT_EQ(helper.channel.readLine(), R"({"method":"stop"})");
    helper.child.wait();
    ::unlink(controlSocketPath(kUid).c_str());
  }
}

TEST_F(StopModeTest, RefusesAHelperThatIsNotRoot) {
  addTestUser(kUid);
  Responder helper = startResponder(R"({"active":false})", kUid);
  RunResult r = stopMode();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "辅助程序身份无效\n");
}

TEST_F(StopModeTest, GivesUpOnAHelperThatNeverAnswers) {
  Responder helper = startResponder("-");
  RunResult r = stopMode();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "read: i/o timeout\n");
}

TEST_F(StopModeTest, StopsARealHelperWhichThenExits) {
  addTestUser(kUid);
  ::mkdir("/tmp/bin", 0755);
  const std::string client = installFixture("control_client", "/tmp/bin/control_client");
  UniqueFd hostInput;  // the client waits for commands until it is closed
  Child host = spawn({client, controlSocketPath(kUid)}, SpawnOptions{.uid = kUid, .stdinWriter = &hostInput});
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(host.pid());
    return id.ok() && id->uid == kUid && id->executable == client;
  }));
  Child helper = spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host.pid())});
  ASSERT_TRUE(eventually([&] { return pathExists(controlSocketPath(kUid)); }, 10000));

  RunResult r = stopMode();
  EXPECT_EQ(r.status, 0) << r.err;
  int status = 0;
  ASSERT_TRUE(helper.waitFor(15000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(pathExists(controlSocketPath(kUid)));
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
