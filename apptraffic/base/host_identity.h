// Identity of a process as the helper trusts it: pid, owner, executable and
// start time, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apptraffic/base/path_clean.h"
#include "apptraffic/base/result.h"

namespace velnor {

struct hostIdentity {
  pid_t pid = 0;
  uint32_t uid = 0;
  std::string executable;  // lexically cleaned target of /proc/<pid>/exe
  std::string start;       // field 22 of /proc/<pid>/stat, as text

  bool operator==(const hostIdentity&) const = default;
};

// Every field is read through one open /proc/<pid> directory, so all come
// from the same process even if the pid is reused meanwhile (the directory
// of an ended process reads as gone, never as its successor).
Result<hostIdentity> readHost(pid_t pid);

// The same through an open /proc/<pid> directory of `pid`.
Result<hostIdentity> readHostAt(int procDir, pid_t pid);

// The same pid still reads as an equal identity.
bool alive(const hostIdentity& identity);

}  // namespace velnor
