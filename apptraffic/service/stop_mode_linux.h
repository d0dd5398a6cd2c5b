// Stop mode ("--stop --uid N"): asks the user's running helper to stop over
// its control socket, or, when none listens, removes leftover capture and
// the stale socket file itself under the user's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "apptraffic/base/result.h"

namespace velnor {

inline constexpr auto kStopConnectLimit = std::chrono::seconds(2);
inline constexpr auto kStopExchangeLimit = std::chrono::seconds(15);

Outcome stopRunning(uint32_t uid);

// The same against the socket at `socketPath` (the user's lock and capture
// are still those of `uid`).
Outcome stopRunningAt(uint32_t uid, const std::string& socketPath);

}  // namespace velnor
