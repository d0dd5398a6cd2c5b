// Running the distribution's own system tools (nft where its library cannot
// be used, systemctl, resolvectl) from the root helper. Tools are taken only
// from the fixed system directories and only when no unprivileged user could
// have planted or altered them; every run gets a fixed environment and a hard
// time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/base/result.h"

namespace velnor {

// Finds the bare file name `name` in /usr/sbin, /sbin, /usr/bin and /bin (in
// that order) and returns the first candidate that is a root-owned regular
// executable writable by neither group nor others (symbolic links followed
// for the checks, the candidate path itself returned). Otherwise fails with
// "required system tool unavailable: <name>".
Result<std::string> trustedTool(std::string_view name);

// Runs `tool` (an absolute path) with `args` after the program name, with
// exactly the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C,
// standard input reading `input` (the null device when empty), and standard
// output and error collected into one buffer in write order. A run that cannot
// start, exits non-zero or outlives `limit` (its process group is killed with
// SIGKILL) fails with "system capture command failed: <output, trimmed>".
// Otherwise returns the collected output untrimmed. Safe to call from several
// threads at once.
Result<std::string> commandTimeout(std::chrono::milliseconds limit, const std::string& tool, std::string_view input,
                                   const std::vector<std::string>& args);

// The failure of a system command, in the words commandTimeout uses:
// "system capture command failed: <output, trimmed>".
Error commandFailed(std::string_view output);

}  // namespace velnor
