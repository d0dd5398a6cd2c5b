// The lease and health of an installed capture: the watcher that renews the
// capture table's lease set and notices hanging decisions and discoveries,
// the watcher that follows changes of the machine's networks, and the one
// way a protection failure stops application routing (the Engine members
// are implemented in capture/engine_protection_linux.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor {

inline constexpr std::string_view kTextHeartbeatExpired =
    "system protection heartbeat expired; application routing stopped";
inline constexpr std::string_view kTextLeaseUpdateFailed =
    "system protection lease update failed; application routing stopped";
inline constexpr std::string_view kTextDiscoveryFailed =
    "system protection discovery failed; application routing stopped";
inline constexpr std::string_view kTextNetworkUpdateFailed =
    "system protection network update failed; application routing stopped";
inline constexpr std::string_view kTextIdentityUnavailable =
    "system protection identity unavailable; application routing stopped";
inline constexpr std::string_view kTextRemovalUnconfirmedSuffix = "; capture removal could not be confirmed";

inline constexpr std::chrono::milliseconds kLeaseInterval{500};
inline constexpr std::chrono::milliseconds kLeaseLifetime{2000};
inline constexpr std::chrono::milliseconds kLeaseCommandLimit{1000};
inline constexpr int64_t kPacketBusyLimitMs = 1500;
// How long one check of a discovery (a program it runs, a file or netlink
// read) may take before the heartbeat expires.
inline constexpr int64_t kDiscoveryBusyLimitMs = 2000;
inline constexpr std::chrono::milliseconds kDiscoveryInterval{2000};
// Priority of the lease renewal and discovery threads and of the programs
// they start (a child inherits its thread's nice value): ahead of ordinary
// processes, so that a busy machine delays them less than their limits.
inline constexpr int kLeaseNice = -10;

// Milliseconds since the helper process started (taken once, at program
// initialisation). Busy stamps store this plus 1 so that 0 means idle.
int64_t uptimeMillis();

// The script that rewrites the lease set of capture table `table`.
std::string leaseScript(std::string_view table);

// Whether a busy stamp taken at `busy` (0: idle) has run `limitMs` or more
// by uptime `nowMs`.
inline bool busyExpired(int64_t busy, int64_t nowMs, int64_t limitMs) {
  return busy != 0 && nowMs - busy + 1 >= limitMs;
}

}  // namespace velnor
