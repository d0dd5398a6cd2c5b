// Removing capture that an earlier helper of the user left behind: at helper
// start (only when something is left) and in stop mode (always). Both run
// while this process holds the user's lock.
#pragma once

#include <cstdint>

#include "apptraffic/base/result.h"

namespace velnor {

// At start-up: when the user's capture table, recovery guard or recovery
// marker is present, removes capture and the guard and marker. A table or
// guard that is not this user's, an unsafe marker, or a journal naming a
// helper that still runs is refused with its error, and the helper must not
// start.
Outcome StartupRecovery(uint32_t uid);

// In stop mode: removes capture, the guard and the marker unconditionally.
Outcome CleanupStale(uint32_t uid);

}  // namespace velnor
