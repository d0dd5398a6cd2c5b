// Real files at fixed system paths for root tests. Everything here changes
// only the calling test process's private mount namespace: directories are
// overlaid (their real contents stay visible, writes land on a tmpfs) or
// covered by an empty tmpfs, and single files are covered by bind mounts.
#pragma once

#include <sys/mount.h>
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

#include "tests/support/sandbox.h"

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
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      throw std::runtime_error("mkdir " + partial + ": " + std::strerror(errno));
  }
}

// Lays a writable overlay over an existing directory (once per process).
inline void overlayDir(const std::string& dir) {
  requirePrivateMounts();
  static std::set<std::string> done;
  std::string real = realDir(dir);
  if (!done.insert(real).second) return;
  std::string base = "/run/velnor-test-overlay/" + std::to_string(done.size());
  mkdirs(base + "/upper");
  mkdirs(base + "/work");
  std::string options = "lowerdir=" + real + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("overlay", real.c_str(), "overlay", 0, options.c_str()) != 0)
    throw std::runtime_error("overlay over " + real + ": " + std::strerror(errno));
}

// Covers a directory with an empty tmpfs, creating it (below an overlaid
// parent) when the machine has none.
inline void emptyDir(const std::string& dir) {
  requirePrivateMounts();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::string parent = dir.substr(0, dir.rfind('/'));
    while (::stat(parent.c_str(), &st) != 0) parent = parent.substr(0, parent.rfind('/'));
    overlayDir(parent.empty() ? "/" : parent);
    mkdirs(dir);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw std::runtime_error("tmpfs over " + dir + ": " + std::strerror(errno));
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

// Copies a built fixture program to `path` with the given mode and owner.
inline void installFixture(const std::string& fixture, const std::string& path, mode_t mode = 0755, uid_t uid = 0,
                           gid_t gid = 0) {
  std::string bytes = readFileAt(test::fixtureBinary(fixture));
  if (bytes.empty()) throw std::runtime_error("fixture " + fixture + " is not built");
  writeFileAt(path, bytes, mode, uid, gid);
}

// Covers an existing file with `content` (a bind mount of a file on /run).
inline void coverFile(const std::string& path, const std::string& content) {
  requirePrivateMounts();
  static int count = 0;
  mkdirs("/run/velnor-test-files");
  std::string source = "/run/velnor-test-files/" + std::to_string(++count);
  writeFileAt(source, content);
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind over " + path + ": " + std::strerror(errno));
}

}  // namespace velnor::sysprot_test
