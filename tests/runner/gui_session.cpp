#include "tests/runner/gui_session.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velnor::test::gui {

namespace {

// A uid that no real account on a build machine uses.
constexpr uid_t kClientUid = 41327;

Session* current = nullptr;
Process* xServer = nullptr;
Process* bus = nullptr;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads one line from `fd` (the child writes it when it is ready).
std::string readLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return line;
}

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const Options& options) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : options.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  gid_t gid = options.gid ? options.gid : static_cast<gid_t>(options.uid);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (!options.output.empty()) {
      int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) _exit(125);
    }
    if (options.keepFd >= 0) {
      int flags = ::fcntl(options.keepFd, F_GETFD);
      ::fcntl(options.keepFd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (options.uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(options.uid) != 0) _exit(126);
    }
    // Set after the credentials change, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(124);
    ::execve(args[0], args.data(), env.data());
    _exit(127);
  }
  Process process;
  process.pid_ = pid;
  return process;
}

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool Process::waitExit(int timeoutMs, int& status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Session::clientEnvironment() const {
  std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "LANG=C.UTF-8",
      "DISPLAY=" + display,
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
      "XDG_RUNTIME_DIR=" + runtimeDir,
      "GDK_BACKEND=x11",
      // No accessibility bus or dconf in the private session.
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
  };
  // A sanitizer build's client reads its options (leak suppressions for the
  // desktop libraries' caches) from the environment, as the tests do.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void startSession() {
  enterSandbox();
  current = new Session;
  current->user = addTestUser(kClientUid);
  const TestUser& user = current->user;

  current->runtimeDir = "/run/user/" + std::to_string(user.uid);
  ::mkdir("/run/user", 0755);
  if (::mkdir(current->runtimeDir.c_str(), 0700) != 0 ||
      ::chown(current->runtimeDir.c_str(), user.uid, user.gid) != 0)
    fail("runtime directory");
  // Files of the session and its tests, apart from anything else kept under
  // /tmp (such as a build tree).
  ::mkdir(kScratchDir, 0755);
  // The X server's socket directory, as a system would have it.
  ::mkdir("/tmp/.X11-unix", 01777);
  ::chmod("/tmp/.X11-unix", 01777);

  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + user.home,
                                  "XDG_RUNTIME_DIR=" + current->runtimeDir};

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  Process::Options x{user.uid, user.gid, env, std::string(kScratchDir) + "/xvfb.log", ready[1]};
  xServer = new Process(Process::start(
      {"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1600x900x24", "-nolisten",
       "tcp", "-noreset"},
      x));
  ::close(ready[1]);
  std::string number = readLine(ready[0], 20000);
  ::close(ready[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start (see its log in the test's private /tmp)");
  current->display = ":" + number;

  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  Process::Options b{user.uid, user.gid, env, std::string(kScratchDir) + "/dbus.log", ready[1]};
  bus = new Process(Process::start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=" + std::to_string(ready[1])},
                                   b));
  ::close(ready[1]);
  current->busAddress = readLine(ready[0], 20000);
  ::close(ready[0]);
  if (current->busAddress.empty()) throw std::runtime_error("the session bus did not start");
}

const Session& session() {
  if (!current) throw std::logic_error("no GUI session");
  return *current;
}

void becomeSessionUser() {
  const TestUser& user = session().user;
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
    fail("dropping to the test user");
  ::prctl(PR_SET_DUMPABLE, 1);
  for (const auto& entry : session().clientEnvironment()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  if (::chdir(user.home.c_str()) != 0) fail("chdir home");
}

void stopSession() {
  delete bus;
  bus = nullptr;
  delete xServer;
  xServer = nullptr;
}

}  // namespace velnor::test::gui
