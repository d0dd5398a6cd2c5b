// Identity of a process as the helper trusts it: pid, owner, executable and
// start time, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apptraffic/path_clean.h"
#include "apptraffic/result.h"

namespace velnor {

struct HostIdentity {
  pid_t pid = 0;
  uint32_t uid = 0;
  std::string executable;  // lexically cleaned target of /proc/<pid>/exe
  std::string start;       // field 22 of /proc/<pid>/stat, as text

  bool operator==(const HostIdentity&) const = default;
};

Result<HostIdentity> readHost(pid_t pid);

// The same pid still reads as an equal identity.
bool alive(const HostIdentity& identity);

}  // namespace velnor
