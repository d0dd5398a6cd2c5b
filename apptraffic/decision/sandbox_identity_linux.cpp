#include "apptraffic/decision/sandbox_identity_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/path_clean.h"
#include "apptraffic/decision/proc_linux.h"
#include "apptraffic/decision/sandbox_identity.h"

namespace velnor {

namespace {

constexpr size_t kCgroupFileSize = 4096;
constexpr size_t kMaxInstallationConfBytes = 65536;
constexpr size_t kMaxInstallationConfFiles = 64;

std::optional<std::string> homeOf(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

// Up to `limit` bytes of a regular file reached without following a link at
// its last element, owned by `owner` when one is given. The file is opened
// by descriptor (O_PATH first), so what is read is the file that was checked:
// never a FIFO or device put in its place.
std::optional<std::string> readSmallFile(int dirFd, const char* name, size_t limit, std::optional<uid_t> owner) {
  UniqueFd path(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path) return std::nullopt;
  struct stat status;
  if (::fstat(path.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (owner && status.st_uid != *owner) return std::nullopt;
  if (status.st_size < 0 || static_cast<size_t>(status.st_size) > limit) return std::nullopt;
  std::array<char, 32> reopen;
  std::snprintf(reopen.data(), reopen.size(), "/proc/self/fd/%d", path.get());
  UniqueFd file(::open(reopen.data(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
    return std::nullopt;
  std::string text(limit + 1, '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) return std::nullopt;
  text.resize(used);
  return text;
}

// /proc files are not regular-sized: read once into a fixed buffer.
std::optional<std::string> readProcText(int dirFd, const char* name) {
  UniqueFd file(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<char, kCgroupFileSize> buffer;
  ssize_t n;
  do {
    n = ::read(file.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

struct fileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const fileIdentity&) const = default;
};

// Device and inode only: taken from cached attributes, so a file system
// served by a user's program is not asked.
std::optional<fileIdentity> identityOf(int dirFd, const char* path, int flags) {
  struct statx status;
  if (::statx(dirFd, path, flags | AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) return std::nullopt;
  return fileIdentity{makedev(status.stx_dev_major, status.stx_dev_minor), static_cast<ino_t>(status.stx_ino)};
}

}  // namespace

std::vector<std::string> flatpakInstallations(uid_t uid, std::string_view configDirectory) {
  std::vector<std::string> roots = {"/var/lib/flatpak"};
  if (std::optional<std::string> home = homeOf(uid)) roots.push_back(cleanPath(*home + "/.local/share/flatpak"));
  UniqueFd directory(::open(std::string(configDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return roots;
  DIR* listing = ::fdopendir(::dup(directory.get()));
  if (listing == nullptr) return roots;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(".") || !name.ends_with(".conf")) continue;
    names.emplace_back(name);
    if (names.size() >= kMaxInstallationConfFiles) break;
  }
  ::closedir(listing);
  // In name order, as Flatpak reads them.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<std::string> text = readSmallFile(directory.get(), name.c_str(), kMaxInstallationConfBytes, 0);
    if (!text) continue;
    for (std::string& path : parseFlatpakInstallationPaths(*text)) {
      if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(std::move(path));
    }
  }
  return roots;
}

void sandboxIdentities::setFlatpakRoots(std::vector<std::string> roots) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(roots));
  MutexLock lock(mu_);
  if (*shared != *roots_) byCgroup_.clear();
  roots_ = std::move(shared);
}

size_t sandboxIdentities::cachedScopes() const {
  MutexLock lock(mu_);
  return byCgroup_.size();
}

ownerSandbox sandboxIdentities::lookup(const socketOwner& owner, uid_t uid) {
  ownerSandbox none{std::nullopt, false};
  std::array<char, kProcNameSize> name;
  if (owner.pid <= 0 || !procName(owner.pid, "", name)) return none;
  // Everything is read through the process's directory: once the process
  // is gone, reads through it fail even if its pid is reused.
  UniqueFd directory(::open(name.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return none;
  UniqueFd stat(::openat(directory.get(), "stat", O_RDONLY | O_CLOEXEC));
  std::array<char, kProcTextSize> buffer;
  std::string_view start;
  if (!stat || !proc_raw::readStartTime(stat.get(), buffer, start) || start != owner.startTime) return none;

  ownerSandbox result;
  std::optional<fileIdentity> ownNamespace = identityOf(AT_FDCWD, "/proc/self/ns/mnt", 0);
  std::optional<fileIdentity> itsNamespace = identityOf(directory.get(), "ns/mnt", 0);
  if (!ownNamespace || !itsNamespace) return none;
  if (*ownNamespace != *itsNamespace) {
    // The path is the one the process sees; on the host it may name another
    // file, or nothing.
    std::optional<fileIdentity> running = identityOf(directory.get(), "exe", 0);
    std::optional<fileIdentity> onHost =
        owner.executable.empty() ? std::nullopt : identityOf(AT_FDCWD, owner.executable.c_str(), 0);
    result.hostPaths = running && onHost && *running == *onHost;
  }

  if (std::optional<std::string> cgroups = readProcText(directory.get(), "cgroup")) {
    const std::string_view leaf = cgroupLeaf(*cgroups);
    if (!leaf.empty()) {
      const size_t at = cgroups->find("0::/");
      const std::string_view line = std::string_view(*cgroups).substr(at + 3);
      const std::string_view path = line.substr(0, std::min(line.find('\n'), line.size()));
      result.app = identify(directory.get(), path, leaf, owner, uid);
    }
  }
  // Still the same process after all reads.
  if (!proc_raw::readStartTime(stat.get(), buffer, start) || start != owner.startTime) return none;
  return result;
}

std::optional<sandboxApp> sandboxIdentities::identify(int processDirectory, std::string_view cgroupPath,
                                                      std::string_view leaf, const socketOwner& owner, uid_t uid) {
  std::optional<sandboxApp> scope = parseSandboxScope(leaf);
  if (!scope) return std::nullopt;
  std::shared_ptr<const std::vector<std::string>> roots;
  {
    MutexLock lock(mu_);
    if (auto it = byCgroup_.find(std::string(cgroupPath)); it != byCgroup_.end() && it->second == *scope)
      return it->second;
    roots = roots_;
  }
  bool confirmed = false;
  if (scope->kind == sandboxKind::flatpak) {
    // Flatpak writes the instance's info as the user; a file of anyone else
    // at that place is not it.
    std::optional<std::string> info =
        readSmallFile(processDirectory, "root/.flatpak-info", kMaxFlatpakInfoBytes, uid);
    confirmed = info && flatpakConfirmed(*scope, parseFlatpakInfo(*info), *roots);
  } else {
    confirmed = snapConfirmed(*scope, owner.executable);
  }
  if (!confirmed) return std::nullopt;
  MutexLock lock(mu_);
  if (byCgroup_.size() >= kMaxCachedSandboxScopes) byCgroup_.clear();
  byCgroup_.insert_or_assign(std::string(cgroupPath), *scope);
  return scope;
}

}  // namespace velnor
