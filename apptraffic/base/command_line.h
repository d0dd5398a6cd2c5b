// The helper's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnor {

struct CommandLine {
  uint64_t uid = 0;
  int64_t hostPid = 0;
  bool stop = false;
  std::vector<std::string> positional;
};

struct ParsedCommandLine {
  enum class Outcome { Run, Help, Usage } outcome = Outcome::Run;
  CommandLine args;
  std::string problem;  // for Usage: what was wrong
};

// Options are "--uid N", "--host-pid P" and "--stop" (one or two leading
// dashes; the value may also be joined with '='). Parsing stops at the first
// non-option argument or after "--"; the rest is positional.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& argv);

std::string usageText(const std::string& program);

}  // namespace velnor
