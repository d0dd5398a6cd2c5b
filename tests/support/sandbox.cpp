#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velnor::test {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void bringUpLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) die("SIOCGIFFLAGS");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) die("SIOCSIFFLAGS");
  ::close(s);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void bindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind mount over " + target + ": " + std::strerror(errno));
}

void drainInto(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
}

}  // namespace

std::string helperBinary() { return std::string(VELNOR_BINARY_DIR) + "/apptraffic/VelnorAppTraffic"; }

namespace {
// Inside the sandbox the fixtures are also reachable here, so test users can
// run them even when the checkout lives under a private directory.
constexpr const char* kSandboxFixtures = "/tmp/.velnor-fixtures";
}  // namespace

std::string fixtureBinary(const std::string& name) {
  struct stat st {};
  if (::stat(kSandboxFixtures, &st) == 0) return std::string(kSandboxFixtures) + "/" + name;
  return std::string(VELNOR_BINARY_DIR) + "/tests/fixtures/" + name;
}

void enterSandbox() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) die("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) die("tmpfs /run");
  // A private /tmp, keeping a checkout or build tree that lives under /tmp
  // visible at its own path.
  std::vector<std::pair<std::string, int>> kept;
  for (std::string dir : {std::string(VELNOR_SOURCE_DIR), std::string(VELNOR_BINARY_DIR)}) {
    if (dir.rfind("/tmp/", 0) != 0) continue;
    std::string top = dir.substr(0, dir.find('/', 5));
    bool seen = false;
    for (auto& k : kept) seen = seen || k.first == top;
    if (seen) continue;
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open build tree under /tmp");
    kept.emplace_back(top, fd);
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) die("tmpfs /tmp");
  for (auto& [top, fd] : kept) {
    ::mkdir(top.c_str(), 0755);
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (::mount(source.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("re-bind build tree");
    ::close(fd);
  }
  std::string fixtures = std::string(VELNOR_BINARY_DIR) + "/tests/fixtures";
  if (::mkdir(kSandboxFixtures, 0755) != 0 ||
      ::mount(fixtures.c_str(), kSandboxFixtures, nullptr, MS_BIND, nullptr) != 0)
    die("bind the fixtures");
  // sysfs shows the network namespace of whoever mounts it.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("sysfs");
  // The fresh sysfs hides the cgroup v2 hierarchy the owner attribution
  // attaches to; mounted again it is the same (machine-wide) hierarchy. A
  // kernel without it fails only the tests that need it, saying why.
  (void)::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  bringUpLoopback();
}

TestUser addTestUser(uid_t uid, const std::string& requestedName) {
  TestUser user{uid, static_cast<gid_t>(uid), requestedName.empty() ? "vtest" + std::to_string(uid) : requestedName, ""};
  static bool homeMounted = false;
  if (!homeMounted) {
    ::mkdir("/home", 0755);
    if (::mount("tmpfs", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      throw std::runtime_error(std::string("tmpfs /home: ") + std::strerror(errno));
    homeMounted = true;
  }
  user.home = "/home/" + user.name;
  ::mkdir(user.home.c_str(), 0700);
  if (::chown(user.home.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown home");

  std::string passwd = readAll("/etc/passwd");
  std::string group = readAll("/etc/group");
  if (!passwd.empty() && passwd.back() != '\n') passwd += '\n';
  if (!group.empty() && group.back() != '\n') group += '\n';
  passwd += user.name + ":x:" + std::to_string(uid) + ":" + std::to_string(user.gid) + "::" + user.home + ":/bin/sh\n";
  group += user.name + ":x:" + std::to_string(user.gid) + ":\n";
  ::mkdir("/run/velnor-test-users", 0755);
  std::string p = "/run/velnor-test-users/passwd." + std::to_string(uid);
  std::string g = "/run/velnor-test-users/group." + std::to_string(uid);
  writeFile(p, passwd);
  writeFile(g, group);
  ::chmod(p.c_str(), 0644);
  ::chmod(g.c_str(), 0644);
  bindOver(p, "/etc/passwd");
  bindOver(g, "/etc/group");
  return user;
}

std::string installFixture(const std::string& name, const std::string& dest) {
  return installProgram(fixtureBinary(name), dest);
}

std::string installProgram(const std::string& source, const std::string& dest) {
  std::string data = readAll(source);
  if (data.empty()) throw std::runtime_error("program not built: " + source);
  ::unlink(dest.c_str());
  {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    out << data;
  }
  if (::chmod(dest.c_str(), 0755) != 0) throw std::runtime_error("chmod " + dest);
  return dest;
}

std::string LineChannel::ask(const std::string& line, int timeoutMs) {
  std::string text = line + "\n";
  if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return readLine(timeoutMs);
}

std::string LineChannel::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[65536];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

bool Child::waitFor(int timeoutMs, int& status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = options.env;
  if (envStrings.empty()) envStrings.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char*> env;
  for (const auto& e : envStrings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  int inPipe[2] = {-1, -1};
  if (options.stdinWriter && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (options.captureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  gid_t gid = options.gid ? options.gid : static_cast<gid_t>(options.uid);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (inPipe[0] >= 0) ::dup2(inPipe[0], 0);
    if (outPipe[1] >= 0) ::dup2(outPipe[1], 1);
    if (errPipe[1] >= 0) ::dup2(errPipe[1], 2);
    if (options.uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(options.uid) != 0) _exit(126);
    }
    ::execve(args[0], args.data(), env.data());
    _exit(127);
  }
  if (inPipe[0] >= 0) {
    ::close(inPipe[0]);
    options.stdinWriter->reset(inPipe[1]);
  }
  if (outPipe[1] >= 0) {
    ::close(outPipe[1]);
    options.captureStdout->reset(outPipe[0]);
  }
  if (errPipe[1] >= 0) {
    ::close(errPipe[1]);
    options.captureStderr->reset(errPipe[0]);
  }
  return Child(pid);
}

RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  UniqueFd out, err;
  SpawnOptions o = options;
  o.captureStdout = &out;
  o.captureStderr = &err;
  Child child = spawn(argv, o);
  RunResult result;
  std::thread errReader([&] { drainInto(err.get(), result.err); });
  drainInto(out.get(), result.out);
  errReader.join();
  int status = child.wait();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool eventually(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velnor::test
