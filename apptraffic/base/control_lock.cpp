/*
 * Takes an exclusive flock on a root-owned lock file and hands the descriptor to a UserLock, whose
 * destructor gives the lock up.
 */
#include "apptraffic/base/control_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace velnor {

UserLock::~UserLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

Result<UserLock> lockPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error("无法锁定辅助程序");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return Error("辅助程序锁文件无效");
  // LOCK_NB makes a second holder fail at once instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Error("该用户已有分流辅助程序");
  return UserLock(std::move(fd));
}

Result<UserLock> lockUser(uint32_t uid) { return lockPath(lockFilePath(uid)); }

}  // namespace velnor
