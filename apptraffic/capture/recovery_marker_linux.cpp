#include "apptraffic/capture/recovery_marker_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apptraffic/base/control_lock.h"

namespace velnor {

namespace {

// O_NONBLOCK keeps a FIFO planted at the path from stalling the open; it
// fails the safety test right after.
Result<UniqueFd> openMarker(const std::string& path, bool* missing) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return errnoError("open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat " + path);
  if (!safeRecoveryMarker(st)) return Error(std::string(kTextUnsafeMarker));
  return fd;
}

Result<bool> markerExistsAt(const std::string& path) {
  bool missing = false;
  auto opened = openMarker(path, &missing);
  if (opened) return true;
  if (missing) return false;
  return opened.error();
}

}  // namespace

bool safeRecoveryMarker(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

Result<UniqueFd> openRecoveryMarkerAt(const std::string& path) { return openMarker(path, nullptr); }

Result<UniqueFd> openRecoveryMarker(uint32_t uid) { return openRecoveryMarkerAt(recoveryMarkerPath(uid)); }

Result<bool> recoveryMarkerExists(uint32_t uid) { return markerExistsAt(recoveryMarkerPath(uid)); }

Outcome removeRecoveryMarker(uint32_t uid) {
  const std::string path = recoveryMarkerPath(uid);
  auto present = markerExistsAt(path);
  if (!present) return present.error();
  if (!*present) return success();
  if (::unlink(path.c_str()) != 0) return errnoError("remove " + path);
  return success();
}

}  // namespace velnor
