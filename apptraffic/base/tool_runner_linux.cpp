#include "apptraffic/base/tool_runner_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "apptraffic/base/fd.h"

namespace velnor {

namespace {

constexpr std::array<std::string_view, 4> kToolDirs = {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"};

bool acceptableTool(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0022) != 0) return false;
  if (st.st_uid != 0) return false;
  return (st.st_mode & 0111) != 0;
}

// Keeps descriptors the child gets by dup2 away from 0, 1 and 2, so that the
// file actions never overwrite one of them before it was duplicated.
bool moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

UniqueFd inputFile(std::string_view input) {
  UniqueFd fd(::memfd_create("velnor-tool-input", MFD_CLOEXEC));
  if (!fd) return {};
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return {};
  return fd;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (okActions_) ::posix_spawn_file_actions_destroy(&actions_);
    if (okAttr_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare(int stdinFd, int outputFd) {
    if (!okActions_ || !okAttr_) return false;
    int rc = 0;
    if (stdinFd >= 0) {
      rc |= ::posix_spawn_file_actions_adddup2(&actions_, stdinFd, 0);
    } else {
      rc |= ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    rc |= ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 1);
    rc |= ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 2);
    // Everything is opened close-on-exec already; this also keeps out any
    // descriptor a library might have leaked.
    rc |= ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);

    // A process group of its own lets the deadline kill whatever the tool
    // started that still holds the output pipe.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    rc |= ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    rc |= ::posix_spawnattr_setpgroup(&attr_, 0);
    rc |= ::posix_spawnattr_setsigmask(&attr_, &empty);
    rc |= ::posix_spawnattr_setsigdefault(&attr_, &all);
    return rc == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool okActions_ = false;
  bool okAttr_ = false;
};

// Appends everything readable now; returns false once the pipe reached end of
// file or failed.
bool drainAvailable(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Owns a started child until it is reaped: the destructor kills and reaps a
// child nobody reaped, so no path leaves a zombie or a running tool.
class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)reap();
    }
  }

  // Whether the child has ended, leaving it unreaped (its pid stays taken).
  bool ended() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid_;
  }

  // Waits for the child and releases its pid; the wait status, or -1.
  int reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

int pollTimeoutMs(std::chrono::steady_clock::duration remaining) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  if (ms < 0) return 0;
  if (ms > 60000) return 60000;
  return static_cast<int>(ms);
}

}  // namespace

static std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

Error commandFailed(std::string_view output) {
  std::string text = "system capture command failed: ";
  text += trimSpace(output);
  return Error(std::move(text));
}

Result<std::string> trustedTool(std::string_view name) {
  // Only a bare name keeps the lookup inside the fixed directories.
  bool bare = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
              name.find('\0') == std::string_view::npos;
  if (bare) {
    for (std::string_view dir : kToolDirs) {
      std::string candidate(dir);
      candidate += name;
      if (acceptableTool(candidate)) return candidate;
    }
  }
  std::string text = "required system tool unavailable: ";
  text += name;
  return Error(std::move(text));
}

Result<std::string> commandTimeout(std::chrono::milliseconds limit, const std::string& tool, std::string_view input,
                                   const std::vector<std::string>& args) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  if (limit <= std::chrono::milliseconds::zero()) return commandFailed({});

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  static char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char envLocale[] = "LC_ALL=C";
  char* envp[] = {envPath, envLocale, nullptr};

  UniqueFd stdinFd;
  if (!input.empty()) {
    stdinFd = inputFile(input);
    if (!stdinFd || !moveAboveStdio(stdinFd)) return commandFailed({});
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return commandFailed({});
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  if (!moveAboveStdio(writeEnd)) return commandFailed({});
  // The child's end must block like any ordinary output pipe.
  int flags = ::fcntl(writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(writeEnd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return commandFailed({});

  SpawnSetup setup;
  if (!setup.prepare(stdinFd ? stdinFd.get() : -1, writeEnd.get())) return commandFailed({});
  pid_t pid = -1;
  if (::posix_spawn(&pid, tool.c_str(), setup.actions(), setup.attr(), argv.data(), envp) != 0)
    return commandFailed({});
  writeEnd.reset();
  stdinFd.reset();

  // The child is reaped only at the very end: until then its pid, and with
  // it the id of its process group, cannot be given to another process. So
  // the descriptor names this child, and the group kill at the deadline
  // reaches only the tool and what it started, even when the tool itself has
  // already ended. Without pidfds the loop polls the child instead.
  UniqueFd childFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ChildReaper reaper(pid);

  std::string output;
  bool outputOpen = true;
  bool exited = false;
  bool timedOut = false;
  while (outputOpen || !exited) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    int outputIndex = -1;
    int childIndex = -1;
    if (outputOpen) {
      outputIndex = static_cast<int>(count);
      fds[count++] = pollfd{readEnd.get(), POLLIN, 0};
    }
    if (!exited && childFd) {
      childIndex = static_cast<int>(count);
      fds[count++] = pollfd{childFd.get(), POLLIN, 0};
    }
    int timeout = pollTimeoutMs(remaining);
    if (!exited && !childFd && timeout > 10) timeout = 10;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      timedOut = true;  // cannot wait any more: treat like the deadline
      break;
    }
    if (outputIndex >= 0 && fds[outputIndex].revents != 0) outputOpen = drainAvailable(readEnd.get(), output);
    bool checkChild = !exited && (childFd ? (childIndex >= 0 && fds[childIndex].revents != 0) : true);
    if (checkChild) exited = reaper.ended();
  }

  if (timedOut) {
    ::kill(-pid, SIGKILL);
    (void)reaper.reap();
    if (outputOpen) drainAvailable(readEnd.get(), output);
    return commandFailed(output);
  }
  const int status = reaper.reap();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return commandFailed(output);
  return output;
}

}  // namespace velnor
