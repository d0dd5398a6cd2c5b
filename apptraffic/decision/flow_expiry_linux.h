// The flow sweep: once a second the remembered decisions whose owner went
// away or that idled too long are forgotten, and relay sessions of flows
// whose owner went away, or UDP sessions idle for a minute, are closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "apptraffic/decision/flow_table.h"

namespace velnor {

inline constexpr std::chrono::seconds kSweepInterval{1};
inline constexpr std::chrono::seconds kUdpSessionIdle{60};
inline constexpr std::chrono::seconds kFlowIdle{120};

// One candidate of a sweep.
struct expiryFlow {
  FlowKey key;
  std::shared_ptr<flowDecision> decision;
  bool valid = false;
  // A TCP flow whose owner no longer holds its socket: ended, not
  // just unowned (its owner may instead have run another program).
  bool ended = false;
};

// Lists and map reused from sweep to sweep so that a sweep allocates only
// when the number of flows grows.
struct FlowTable::SweepScratch {
  std::vector<expiryFlow> candidates;
  // Candidate positions per owner process; all flows of one process are
  // checked with one process check.
  std::unordered_map<processIdentity, std::vector<size_t>, processIdentityHash> processes;
  std::vector<std::shared_ptr<relaySession>> tcp;
  std::vector<std::shared_ptr<relaySession>> tcpUnowned;  // their program's socket is gone
  std::vector<std::shared_ptr<udpRelaySession>> udp;
};

class CaptureContext;

// Starts the sweep of `table` on `context`'s sweep lane: one sweep a second
// until `context` is cancelled. The table outlives the context's tasks.
void expireFlows(FlowTable& table, const std::shared_ptr<CaptureContext>& context);

}  // namespace velnor
