#include "apptraffic/decision/flow_expiry_linux.h"

#include "apptraffic/decision/capture_context.h"

namespace velnor {

void expireFlows(FlowTable& table, const std::shared_ptr<CaptureContext>& context) {
  auto scratch = std::make_shared<FlowTable::SweepScratch>();
  context->schedule(CaptureContext::Lane::sweep, std::chrono::steady_clock::now() + kSweepInterval,
                    [&table, scratch](const std::shared_ptr<CaptureContext>&, std::chrono::steady_clock::time_point due)
                        -> std::optional<std::chrono::steady_clock::time_point> {
                      table.sweepFlows(due, *scratch);
                      auto next = due + kSweepInterval;
                      // A sweep that overran (a slow /proc) does not make the
                      // next ones run back to back.
                      const auto now = std::chrono::steady_clock::now();
                      if (next < now) next = now + kSweepInterval;
                      return next;
                    });
}

void FlowTable::sweepFlows(std::chrono::steady_clock::time_point now, SweepScratch& scratch) {
  // 1. Reuse the storage of the last sweep.
  scratch.candidates.clear();
  scratch.tcp.clear();
  scratch.tcpUnowned.clear();
  scratch.udp.clear();
  // Identities of processes long gone are dropped once they far outnumber
  // the flows.
  if (scratch.processes.size() > 2 * scratch.candidates.capacity() + 64) scratch.processes.clear();
  for (auto& [identity, positions] : scratch.processes) positions.clear();

  // 2. What to check, taken under the lock; sessions idle for a minute are
  // taken out of the table here and closed below.
  {
    MutexLock lock(mu_);
    scratch.candidates.reserve(flows_.size());
    for (const auto& [key, decision] : flows_) {
      scratch.processes[decision->owner.identity()].push_back(scratch.candidates.size());
      scratch.candidates.push_back(expiryFlow{key, decision, false});
    }
    for (auto it = udp_.begin(); it != udp_.end();) {
      if (now - it->second->lastActivity() > kUdpSessionIdle) {
        scratch.udp.push_back(std::move(it->second));
        it = udp_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // 3. /proc without the lock: one process check per process, one socket
  // check per flow.
  for (auto& [identity, positions] : scratch.processes) {
    if (positions.empty()) continue;
    const socketOwner& first = scratch.candidates[positions.front()].decision->owner;
    if (positions.size() == 1) {
      scratch.candidates[positions.front()].valid = first.valid();
      continue;
    }
    if (!first.processValid()) continue;
    for (size_t position : positions) {
      expiryFlow& candidate = scratch.candidates[position];
      candidate.valid = candidate.decision->owner.socketValid();
    }
    // The process may have exited (and its pid been reused) meanwhile.
    if (!first.processValid()) {
      for (size_t position : positions) scratch.candidates[position].valid = false;
    }
  }
  // TCP decisions about to be forgotten for want of an owner: those whose
  // socket is gone ended, and their last packets keep the flow's way; a
  // relay session whose program's socket is gone is closed as unowned.
  for (expiryFlow& candidate : scratch.candidates) {
    const flowDecision& decision = *candidate.decision;
    if (candidate.valid || candidate.key.protocol != kProtocolTCP || decision.bypass) continue;
    candidate.ended = !decision.owner.socketValid();
  }

  // 4. Forget what went away, unless the decision was replaced meanwhile.
  {
    const auto endedAt = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    for (const expiryFlow& candidate : scratch.candidates) {
      auto it = flows_.find(candidate.key);
      if (it == flows_.end() || it->second != candidate.decision) continue;
      const flowDecision& decision = *candidate.decision;
      if (decision.tcp) {
        if (!candidate.valid) (candidate.ended ? scratch.tcpUnowned : scratch.tcp).push_back(decision.tcp);
        continue;
      }
      const bool owned = candidate.valid || (decision.bypass && candidate.key.protocol == kProtocolTCP);
      const bool fresh = decision.route.bypass || now - decision.last <= kFlowIdle;
      if (owned && fresh) continue;
      if (!owned && candidate.ended) {
        ended_.ended(candidate.key,
                     decision.route.bypass   ? endedRoute::direct
                     : decision.route.blocked ? endedRoute::drop
                                              : endedRoute::capture,
                     endedAt);
      }
      flows_.erase(it);
    }
  }

  // 5. Close outside the lock.
  for (auto& session : scratch.tcp) session->close();
  for (auto& session : scratch.tcpUnowned) session->closeUnowned();
  for (auto& session : scratch.udp) session->close();
  scratch.tcp.clear();
  scratch.tcpUnowned.clear();
  scratch.udp.clear();
  scratch.candidates.clear();  // no decision is kept alive by the scratch
}

}  // namespace velnor
