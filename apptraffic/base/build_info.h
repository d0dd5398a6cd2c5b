// The helper's build identity and process-wide constants derived at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace velnor {

// Text records embedded in the program's data so that the exact build can be
// identified from outside (for example with strings(1)).
extern const char kBuildRecord[];
extern const char kProtectionRecord[];
extern const char kPolicyRecord[];

inline constexpr int kRoutingPolicyVersion = 3;

// Decimal version before the first ':' of a build record (prefix optional).
// Returns -1 when the record does not parse.
int64_t parseBuildVersion(std::string_view record);
// Decimal version between the prefix and the trailing ';'; 0 when it does not parse.
int64_t parseProtectionVersion(std::string_view record);

struct BuildInfo {
  int64_t buildVersion;
  int64_t protectionVersion;
  std::chrono::steady_clock::time_point processStart;
};

// Derived once, at process initialisation; aborts with a fatal message when
// the build record is malformed.
const BuildInfo& buildInfo();

// Milliseconds since the process started.
int64_t millisSinceStart();

}  // namespace velnor
