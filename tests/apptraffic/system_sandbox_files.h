// Real files at fixed system paths for root tests and benchmarks. Everything
// here changes only the calling process's private mount namespace:
// directories are overlaid (their real contents stay visible, writes land on
// a tmpfs) or covered by an empty tmpfs, single files by bind mounts.
// Self-contained (no gtest, no test support library) so that benchmarks can
// use it too.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velnor::sysprot_test {

inline void requirePrivateMounts() {
  char self[64] = {}, init[64] = {};
  ssize_t a = ::readlink("/proc/self/ns/mnt", self, sizeof self - 1);
  ssize_t b = ::readlink("/proc/1/ns/mnt", init, sizeof init - 1);
  if (a <= 0 || (b > 0 && std::string(self) == std::string(init)))
    throw std::runtime_error("refusing to change system paths outside a private mount namespace");
}

inline std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) throw std::runtime_error("realpath " + dir + ": " + std::strerror(errno));
  return buf;
}

inline void mkdirs(const std::string& path, mode_t mode = 0755) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string partial = path.substr(0, pos);
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      throw std::runtime_error("mkdir " + partial + ": " + std::strerror(errno));
  }
}

// Mount namespaces change under SystemScope; what was overlaid belongs to the
// namespace it was done in.
inline int& mountGeneration() {
  static int generation = 0;
  return generation;
}

inline bool firstTimeInThisNamespace(const std::string& what) {
  static std::set<std::pair<int, std::string>> done;
  return done.insert({mountGeneration(), what}).second;
}

// Lays a writable overlay over an existing directory (once per namespace).
inline void overlayDir(const std::string& dir) {
  requirePrivateMounts();
  std::string real = realDir(dir);
  if (!firstTimeInThisNamespace("overlay " + real)) return;
  static int count = 0;
  std::string base = "/run/velnor-test-overlay/" + std::to_string(++count);
  mkdirs(base + "/upper");
  mkdirs(base + "/work");
  std::string options = "lowerdir=" + real + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("overlay", real.c_str(), "overlay", 0, options.c_str()) != 0)
    throw std::runtime_error("overlay over " + real + ": " + std::strerror(errno));
}

// Covers a directory with an empty tmpfs (once per namespace), creating it
// below an overlaid ancestor when the machine has none.
inline void emptyDir(const std::string& dir) {
  requirePrivateMounts();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::string parent = dir.substr(0, dir.rfind('/'));
    while (!parent.empty() && ::stat(parent.c_str(), &st) != 0) parent = parent.substr(0, parent.rfind('/'));
    overlayDir(parent.empty() ? "/" : parent);
    mkdirs(dir);
  }
  std::string real = realDir(dir);
  if (!firstTimeInThisNamespace("empty " + real)) return;
  if (::mount("tmpfs", real.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw std::runtime_error("tmpfs over " + real + ": " + std::strerror(errno));
}

// Makes every trusted tool directory writable (the machine may merge /sbin
// into /usr/sbin and /bin into /usr/bin; each real directory is overlaid once).
inline void overlayToolDirs() {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) overlayDir(dir);
}

inline void writeFileAt(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t uid = 0,
                        gid_t gid = 0) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot set owner or mode of " + path);
}

inline std::string readFileAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies a program (for example a built fixture) to `path`.
inline void installProgram(const std::string& source, const std::string& path, mode_t mode = 0755, uid_t uid = 0,
                           gid_t gid = 0) {
  std::string bytes = readFileAt(source);
  if (bytes.empty()) throw std::runtime_error(source + " is missing (not built?)");
  writeFileAt(path, bytes, mode, uid, gid);
}

inline void makeDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) {
  mkdirs(path);
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot set owner or mode of " + path);
}

// Fresh private network and mount namespaces for one test or benchmark, with
// loopback up, its own sysfs, /run and /home, and IPv6 link-local
// addresses off for new interfaces (so that only addresses a test assigns
// exist). The destructor returns to the namespaces the process had before.
class SystemScope {
 public:
  SystemScope() {
    requirePrivateMounts();
    static int savedMnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    static int savedNet = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (savedMnt < 0 || savedNet < 0) throw std::runtime_error("cannot keep the current namespaces");
    savedMnt_ = savedMnt;
    savedNet_ = savedNet;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
      throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
    ++mountGeneration();
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("sysfs");
    // /tmp stays: the sandbox already made it private and may keep a build
    // tree visible there.
    for (const char* dir : {"/run", "/home"})
      if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(dir);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) ::close(s);
    if (!up) fail("loopback up");
    std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1\n";
  }
  ~SystemScope() {
    ::setns(savedNet_, CLONE_NEWNET);
    ::setns(savedMnt_, CLONE_NEWNS);
    ++mountGeneration();
  }
  SystemScope(const SystemScope&) = delete;
  SystemScope& operator=(const SystemScope&) = delete;

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("system scope: " + what + ": " + std::strerror(errno));
  }
  int savedMnt_ = -1;
  int savedNet_ = -1;
};

// The paths protection discovery reads, made empty and writable: unit and
// desktop-entry directories are empty, the tool directories, /etc and /opt are
// overlaid, no syncthing is installed and /etc/resolv.conf names one
// resolver. Call before adding test users (the overlay of /etc would hide
// their user database).
inline void standardDiscoveryLayout() {
  overlayDir("/etc");
  overlayToolDirs();
  for (const char* dir : {"/etc/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system",
                          "/usr/share/applications", "/usr/local/share/applications", "/usr/local/bin"})
    emptyDir(dir);
  overlayDir("/opt");
  mkdirs("/run/systemd/system");
  for (const char* program : {"/usr/bin/syncthing", "/usr/bin/syncthingtray", "/usr/bin/resolvectl",
                              "/usr/sbin/resolvectl", "/usr/bin/rustdesk", "/usr/sbin/tervanetd"})
    ::unlink(program);
  writeFileAt("/etc/resolv.conf", "nameserver 192.0.2.53\n");
  mkdirs("/run/velnor-stand-in");
}

// Replaces /sys/class/net by a tree in which the interfaces named in
// `hardware` have a device (as real network cards do) and every other
// interface is the kernel's own entry. Bridge ports and lower devices of the
// hardware entries are kept. Call after creating all interfaces.
inline void markHardwareInterfaces(const std::set<std::string>& hardware) {
  requirePrivateMounts();
  const std::string net = "/sys/class/net";
  struct Entry {
    std::string name, target;
    std::vector<std::string> lower, ports;
  };
  auto list = [](const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  };
  std::vector<Entry> entries;
  for (const std::string& name : list(net)) {
    Entry e{name, realDir(net + "/" + name), {}, {}};
    for (const std::string& sub : list(net + "/" + name))
      if (sub.rfind("lower_", 0) == 0) e.lower.push_back(sub);
    e.ports = list(net + "/" + name + "/brif");
    entries.push_back(std::move(e));
  }
  if (::mount("tmpfs", net.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw std::runtime_error(std::string("tmpfs over /sys/class/net: ") + std::strerror(errno));
  for (const Entry& e : entries) {
    std::string path = net + "/" + e.name;
    if (!hardware.count(e.name)) {
      if (::symlink(e.target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
      continue;
    }
    mkdirs(path + "/device");
    for (const std::string& lower : e.lower) ::symlink("../device", (path + "/" + lower).c_str());
    if (!e.ports.empty()) {
      mkdirs(path + "/brif");
      for (const std::string& port : e.ports) ::symlink("../device", (path + "/brif/" + port).c_str());
    }
  }
}

}  // namespace velnor::sysprot_test
