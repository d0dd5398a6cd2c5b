// The per-user single-instance lock of the helper (its paths are in
// apptraffic/base/control_wire.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "apptraffic/base/control_wire.h"
#include "apptraffic/base/fd.h"
#include "apptraffic/base/result.h"

namespace velnor {

// Holds the exclusive lock until destroyed (unlock, then close).
class UserLock {
 public:
  explicit UserLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UserLock(UserLock&&) = default;
  UserLock& operator=(UserLock&&) = default;
  ~UserLock();

 private:
  UniqueFd fd_;
};

Result<UserLock> lockUser(uint32_t uid);
// For tests and stop mode: lock at an explicit path.
Result<UserLock> lockPath(const std::string& path);

}  // namespace velnor
