// The /proc helpers against this test process's own /proc entries and a
// scratch directory.
#include "apptraffic/decision/proc_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace velnor {
namespace {

// Owns a fresh directory and deletes it with its contents on destruction, so a test that leaves
// early through a failed ASSERT cleans up as well.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "proc-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProcName, WritesTheNameAndItsNul) {
  std::array<char, kProcNameSize> buffer;
  Result<std::string_view> name = procName(4194304, "/fd/17", buffer);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "/proc/4194304/fd/17");
  // The returned view leaves the NUL out, but it must be in the buffer for system calls that take
  // a C string.
  EXPECT_EQ(buffer[name->size()], '\0');

  std::array<char, 16> small;
  // "/proc/12/stat" has 13 characters, so 14 bytes are just enough with the NUL and 13 are one too
  // few.
  Result<std::string_view> exact = procName(12, "/stat", std::span<char>(small.data(), 14));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "/proc/12/stat");
  Result<std::string_view> tooLong = procName(12, "/stat", std::span<char>(small.data(), 13));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().text(), "invalid process identity");
}

TEST(OpenProc, RefusesOverlongPathsAndNulBytes) {
  // The first path has 512 bytes, one over the limit. The second needs its explicit length to keep
  // the inner NUL; a system call would stop there and open "/proc/self" instead.
  const std::string cases[] = {
      "/" + std::string(511, 'a'),
      std::string("/proc/self\0/stat", 16),
  };
  for (const auto& path : cases) {
    Result<UniqueFd> fd = openProc(path);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().text(), "invalid process identity");
    std::array<char, 64> buffer;
    Result<std::string_view> link = readProcLink(path, buffer);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().text(), "invalid process identity");
  }
  // 511 bytes is still a path: it fails with the system's own error.
  std::string longest = "/no-such-directory";
  while (longest.size() < 511) longest += "/a";
  // The loop grows from 18 bytes in steps of 2 and so ends at 512; the cut brings it to the
  // longest accepted length.
  longest.resize(511);
  Result<UniqueFd> missing = openProc(longest);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT) << missing.error().text();

  Result<UniqueFd> stat = openProc("/proc/self/stat");
  ASSERT_TRUE(stat.ok());
  // Close-on-exec keeps the descriptor from being inherited by programs this process starts.
  EXPECT_EQ(::fcntl(stat->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// readlink cuts a long target silently, so a result that fills the buffer may be incomplete and is
// refused. The 31-byte target therefore needs 32 bytes, although 31 would hold it.
TEST(ReadProcLink, RefusesLinksThatFillTheBuffer) {
  ScratchDir dir;
  const std::string target = "/a/target/of/exactly/thirty/two";  // 31 bytes
  ASSERT_EQ(target.size(), 31u);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  std::array<char, 32> fits;
  Result<std::string_view> read = readProcLink(link, fits);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, target);

  std::array<char, 31> full;
  Result<std::string_view> cut = readProcLink(link, full);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "invalid process identity");

  // Here the path is acceptable and the system call itself fails, so its own error code must come
  // through.
  Result<std::string_view> notALink = readProcLink(dir.path(), fits);
  ASSERT_FALSE(notALink.ok());
  EXPECT_EQ(notALink.error().code(), EINVAL) << notALink.error().text();
}

TEST(ReadProcLinkAt, NeedsANulTerminatedNameAndABuffer) {
  ScratchDir dir;
  // The target need not exist, since reading a link doesn't follow it.
  ASSERT_EQ(::symlink("socket:[1]", (dir.path() + "/3").c_str()), 0);
  UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd);
  std::array<char, 64> buffer;

  Result<std::string_view> read = readProcLinkAt(dirFd.get(), std::string_view("3", 2), buffer);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "socket:[1]");

  // The NUL must lie inside the view, as it does in names a directory walk hands out. A view of
  // "3" with length 1 is refused even though a NUL follows it in memory.
  const std::string_view badNames[] = {std::string_view(), std::string_view("3", 1)};
  for (auto name : badNames) {
    Result<std::string_view> bad = readProcLinkAt(dirFd.get(), name, buffer);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "invalid process identity");
  }
  Result<std::string_view> noBuffer = readProcLinkAt(dirFd.get(), std::string_view("3", 2), std::span<char>());
  ASSERT_FALSE(noBuffer.ok());
  EXPECT_EQ(noBuffer.error().text(), "invalid process identity");
}

TEST(ReadProcStat, GivesStartTimesThatGrowWithLaterProcesses) {
  std::array<char, kProcTextSize> buffer;
  Result<std::string_view> mine = readProcStat(::getpid(), buffer);
  ASSERT_TRUE(mine.ok()) << mine.error().text();
  // The number is taken out now because the same buffer is passed to the later reads.
  const unsigned long long myStart = std::stoull(std::string(*mine));

  ::usleep(20000);  // start times count in clock ticks
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    // Leaves without running the exit handlers and buffered output the child inherited from the
    // test program.
    _exit(0);
  }
  Result<std::string_view> theirs = readProcStat(child, buffer);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(theirs.ok());
  // At the usual 100 ticks per second the 20 ms sleep spans two ticks, which allows a strict
  // comparison.
  EXPECT_GT(std::stoull(std::string(*theirs)), myStart);

  // The entry is gone only because waitpid reaped the child; a zombie would still have its stat
  // file.
  Result<std::string_view> gone = readProcStat(child, buffer);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), ENOENT) << gone.error().text();

  std::array<char, 16> tiny;  // a stat line fills it: refused, it may be cut
  Result<std::string_view> cut = readProcStat(::getpid(), tiny);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "invalid process identity");
}

TEST(ProcessExecutable, IsTheCleanedPathOfTheRunningProgram) {
  Result<std::string> executable = processExecutable(::getpid());
  ASSERT_TRUE(executable.ok()) << executable.error().text();
  // The expected path is found independently, by letting the filesystem library resolve the exe
  // link.
  EXPECT_EQ(*executable, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(WalkProcDirectory, ListsEveryDescriptorOfTheProcess) {
  UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::set<int> seen;
  Outcome walked = walkProcDirectory("/proc/self/fd", [&](int, std::string_view name) -> Result<Walk> {
    // atoi needs a terminated string, which holds because the view's last byte is the NUL.
    seen.insert(std::atoi(name.data()));
    return Walk::proceed;
  });
  ASSERT_TRUE(walked.ok()) << walked.error().text();
  EXPECT_TRUE(seen.count(a.get()));
  EXPECT_TRUE(seen.count(b.get()));
  // Relies on the test being started with standard input open. The set is checked for members, not
  // for equality, since other descriptors may be open too.
  EXPECT_TRUE(seen.count(0));
}

TEST(WalkProcDirectory, ReadsLargeDirectoriesAcrossManyReads) {
  ScratchDir dir;
  std::set<std::string> made;
  for (int i = 0; i < 1500; ++i) {  // far more than one 8192-byte read holds
    // Each of these names makes a 48-byte record, so a read of 8192 bytes holds at most 170 and
    // the whole directory takes about nine reads.
    std::string name = "entry-with-a-long-name-" + std::to_string(i);
    ASSERT_EQ(::mkdir((dir.path() + "/" + name).c_str(), 0700), 0);
    made.insert(name);
  }
  std::set<std::string> seen;
  Outcome walked = walkProcDirectory(dir.path(), [&](int, std::string_view name) -> Result<Walk> {
    seen.emplace(name.substr(0, name.size() - 1));
    return Walk::proceed;
  });
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(seen, made);

  int visits = 0;
  Outcome stopped = walkProcDirectory(dir.path(), [&](int, std::string_view) -> Result<Walk> {
    ++visits;
    // Entry 700 lies several reads in, so a stop has to end the reading as well as the current
    // buffer. It counts as success, not as an error.
    return visits == 700 ? Walk::stop : Walk::proceed;
  });
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(visits, 700);
}

// The kernel ends a directory read early when a signal is pending, leaving
// room in the buffer although entries follow: only a read of 0 ends a walk.
TEST(WalkProcDirectory, ReadsOnAfterReadsCutShortBySignals) {
  ScratchDir dir;
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    UniqueFd f(::open((dir.path() + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid());
  }
  // A handler has to be installed, since the default action of SIGUSR1 ends the process. It does
  // nothing; its delivery alone disturbs the reads. SA_RESTART lets restartable calls resume
  // instead of failing with EINTR.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  quiet.sa_flags = SA_RESTART;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);

  // Signals go to this thread by its id; sent to the process as a whole, they could land on the
  // sender instead.
  const pid_t walker = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<bool> walking{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (walking.load() && sent.load() < 20'000'000) {
      ::syscall(SYS_tgkill, ::getpid(), walker, SIGUSR1);
      ++sent;
    }
  });
  while (sent.load() < 1000) std::this_thread::yield();
  // Bounded in rounds and time; a cut-short read comes within a few rounds
  // whenever both threads run at once.
  int shortWalks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int round = 0; round < 400 && std::chrono::steady_clock::now() < until; ++round) {
    int visits = 0;
    Outcome walked = walkProcDirectory(dir.path(), [&](int, std::string_view name) -> Result<Walk> {
      if (name.starts_with("entry-")) ++visits;
      return Walk::proceed;
    });
    ASSERT_TRUE(walked.ok()) << walked.error().text();
    // A short walk is only counted here and judged once the sender has ended and the old handler
    // is back.
    if (visits != kFiles) ++shortWalks;
  }
  walking.store(false);
  // The join must precede restoring the old action: a signal sent after that would meet the
  // default and could end the test program.
  sender.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(shortWalks, 0) << "walks that missed entries";
}

TEST(WalkProcDirectory, PassesOnErrorsOfOpenReadAndVisitor) {
  Outcome missing = walkProcDirectory("/proc/self/no-such-directory", [](int, std::string_view) -> Result<Walk> {
    return Walk::proceed;
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT) << missing.error().text();

  // This path exists but is a regular file, so the error differs from that of a missing one.
  Outcome notADirectory = walkProcDirectory("/proc/self/stat", [](int, std::string_view) -> Result<Walk> {
    return Walk::proceed;
  });
  ASSERT_FALSE(notADirectory.ok());
  EXPECT_EQ(notADirectory.error().code(), ENOTDIR) << notADirectory.error().text();

  // The visitor must run at least once for its error to show; the descriptor open on the directory
  // being walked is itself an entry.
  Outcome failed = walkProcDirectory("/proc/self/fd", [](int, std::string_view) -> Result<Walk> {
    return Error("visitor failed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "visitor failed");
}

// The answer is a plain bool, so false stands for another owner, a missing entry and a name
// without its NUL alike. A directory made here belongs to the effective user, which is why
// geteuid() matches and the next id does not.
TEST(ProcDirectoryUID, ComparesTheOwnerOfTheEntry) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0700), 0);
  UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(procDirectoryUID(dirFd.get(), std::string_view("d", 2), ::geteuid()));
  EXPECT_FALSE(procDirectoryUID(dirFd.get(), std::string_view("d", 2), ::geteuid() + 1));
  EXPECT_FALSE(procDirectoryUID(dirFd.get(), std::string_view("missing", 8), ::geteuid()));
  EXPECT_FALSE(procDirectoryUID(dirFd.get(), std::string_view("d", 1), ::geteuid()));
}

}  // namespace
}  // namespace velnor
