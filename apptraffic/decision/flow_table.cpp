/*
 * Decides what happens to a packet's flow and remembers it, with one mutex over the gate, the
 * flows, the UDP sessions and the diagnostics. A packet goes through lookup() first; a flow with
 * no usable decision then goes to remember() or, when no owner was found, to unknownOwner(), and
 * verdict() turns the decision in force into accept or drop. The generation that lookup() hands
 * out is passed back to the later steps, which is how they notice that the gate changed between
 * two holds of the lock. Sessions removed here are closed only after the lock is released, by
 * remember() itself or by the caller that receives them.
 */
#include "apptraffic/decision/flow_table.h"

#include <linux/netfilter.h>

#include <algorithm>

#include "apptraffic/decision/flow_eviction.h"
#include "apptraffic/decision/owner_recheck_linux.h"

namespace velnor {

namespace {

constexpr size_t kMaxFlows = 8192;
// When this many flows are noted, stale notes go first; if none are stale the whole map is
// cleared.
constexpr size_t kMaxUnknownEvents = 4096;
constexpr auto kUnknownEventInterval = std::chrono::seconds(60);
constexpr size_t kMaxEntries = 50;
constexpr size_t kMaxNodeTag = 4096;
constexpr std::string_view kTextUnverifiedOwner = "无法核验 socket 身份，无法安全转发";
constexpr std::string_view kReasonForwardingFailed = "forwarding_failed";

// Wall-clock time, used for the timestamps of diagnostic entries. Intervals and idle times here
// use steady_clock, which does not jump when the system time is set.
int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- The gate ---------------------------------------------------------------

void FlowTable::setGate(Gate gate) {
  MutexLock lock(mu_);
  gate_ = std::move(gate);
}

std::vector<std::shared_ptr<relaySession>> FlowTable::activate(Gate gate) {
  // The gate and the flows change in one hold of the lock, so no lookup can see the new gate
  // together with a routed decision of the old one.
  MutexLock lock(mu_);
  gate_ = std::move(gate);
  return forgetRoutedFlowsLocked();
}

std::vector<std::shared_ptr<relaySession>> FlowTable::pause(Gate gate) {
  std::vector<std::shared_ptr<relaySession>> sessions;
  MutexLock lock(mu_);
  gate_ = std::move(gate);
  sessions = forgetRoutedFlowsLocked();
  for (auto& [key, session] : udp_) sessions.push_back(session);
  udp_.clear();
  // Relay connections that belong to no session (UDP associations) end
  // here; the sessions' own close untracks theirs again, harmlessly.
  closeTrackedLocked();
  return sessions;
}

std::vector<std::shared_ptr<relaySession>> FlowTable::release(Gate gate) {
  std::vector<std::shared_ptr<relaySession>> sessions;
  MutexLock lock(mu_);
  gate_ = std::move(gate);
  // Bypassing decisions go too, unlike in forgetRoutedFlowsLocked(). Tracked connections are left
  // alone here.
  for (auto& [key, decision] : flows_) {
    if (decision->tcp) sessions.push_back(std::move(decision->tcp));
  }
  flows_.clear();
  ended_.clear();
  for (auto& [key, session] : udp_) sessions.push_back(std::move(session));
  udp_.clear();
  return sessions;
}

std::vector<std::shared_ptr<relaySession>> FlowTable::forgetRoutedFlowsLocked() {
  std::vector<std::shared_ptr<relaySession>> sessions;
  for (auto it = flows_.begin(); it != flows_.end();) {
    // A bypassing decision does not depend on the gate: verdict() accepts its packets whatever the
    // generation, so it can outlive a gate change.
    if (it->second->bypassing()) {
      ++it;
      continue;
    }
    // Moving the session out leaves the decision's pointer null, so a thread that still holds this
    // decision cannot reach a session that is about to be closed.
    if (it->second->tcp) sessions.push_back(std::move(it->second->tcp));
    it = flows_.erase(it);
  }
  return sessions;
}

// ---- Tracked relay connections ------------------------------------------------

bool FlowTable::track(const std::shared_ptr<trackedConnection>& connection, uint64_t generation) {
  MutexLock lock(mu_);
  // The generation check refuses a connection that was begun under an earlier gate and arrives
  // only now; pause() has already closed those it found, and would not see this one.
  if (!gate_.active || gate_.paused || generation != gate_.generation ||
      connections_.size() >= kMaxTrackedConnections) {
    connection->close();
    return false;
  }
  connections_.insert(connection);
  return true;
}

void FlowTable::untrack(const std::shared_ptr<trackedConnection>& connection) {
  if (!connection) return;
  connection->close();
  MutexLock lock(mu_);
  connections_.erase(connection);
}

void FlowTable::closeTracked() {
  MutexLock lock(mu_);
  closeTrackedLocked();
}

size_t FlowTable::trackedConnections() const {
  MutexLock lock(mu_);
  return connections_.size();
}

void FlowTable::closeTrackedLocked() {
  // These closes run under mu_ while the set is being walked, so a connection's close() must not
  // call untrack() or otherwise come back into the table.
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
}

// ---- Diagnostics ----------------------------------------------------------------

void FlowTable::recordDiagnosticError(const std::string& eventId, const std::string& text) {
  if (eventId.empty()) return;
  MutexLock lock(mu_);
  for (auto& entry : entries_) {
    if (entry.eventId != eventId) continue;
    entry.error = text;
    // An empty text clears the error but leaves the reason as it was.
    if (!text.empty()) entry.decisionReason = std::string(kReasonForwardingFailed);
    return;
  }
}

std::vector<DiagnosticEntry> FlowTable::entries() const {
  MutexLock lock(mu_);
  return entries_;
}

int64_t FlowTable::sessions() const {
  MutexLock lock(mu_);
  int64_t sessions = static_cast<int64_t>(udp_.size());
  for (const auto& [key, decision] : flows_) sessions += decision->tcp ? 1 : 0;
  return sessions;
}

void FlowTable::recordDecisionLocked(flowDecision& decision, const Snapshot& snapshot, const FlowKey& key) {
  ++nextEvent_;
  // The counter is not reset when the revision changes, so ids stay distinct within one table:
  // with revision "r7" and a counter that was 2, the id is "r7.3".
  decision.diagnosticID = snapshot.revision + "." + std::to_string(nextEvent_);

  DiagnosticEntry entry;
  entry.eventId = decision.diagnosticID;
  entry.timestampMs = nowUnixMillis();
  entry.revision = snapshot.revision;
  entry.protocol = key.protocol == kProtocolUDP ? "udp" : "tcp";
  for (const Rule& rule : snapshot.rules) {
    if (rule.id != decision.route.ruleId || rule.action != "node") continue;
    // A tag over the limit is left out, not shortened, and the search still ends at this rule.
    if (rule.nodeTag.size() <= kMaxNodeTag) entry.nodeTag = rule.nodeTag;
    break;
  }
  entry.ruleId = decision.route.ruleId;
  entry.application = decision.owner.executable;
  if (decision.sandbox) {
    entry.sandbox = decision.sandbox->kind == sandboxKind::flatpak ? "flatpak" : "snap";
    entry.appId = sandboxAppName(*decision.sandbox);
  }
  entry.action = decision.route.action;
  entry.destination = endpointText(key.destination, key.destinationPort);
  entry.pid = decision.owner.pid;
  entry.sourcePort = key.sourcePort;
  if (decision.owner.executable.empty()) entry.identityFailure = "socket_owner_unavailable";
  if (decision.route.ruleId == "default") {
    entry.decisionReason = decision.route.bypass ? "fallback_bypass" : "fallback";
  } else {
    entry.decisionReason = "application_rule";
  }

  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) {
    // One entry is added per call, so this drops just the oldest: with 51 entries, positions 1 to
    // 50 are kept. Entries move here, so no pointer into entries_ may be held across a call.
    std::vector<DiagnosticEntry> kept(std::make_move_iterator(entries_.end() - kMaxEntries),
                                      std::make_move_iterator(entries_.end()));
    entries_ = std::move(kept);
  }
}

// ---- Unidentified flows -----------------------------------------------------------

std::optional<std::chrono::steady_clock::time_point> FlowTable::unknownEventAt(const FlowKey& key) const {
  MutexLock lock(mu_);
  auto it = unknownEvents_.find(key);
  if (it == unknownEvents_.end()) return std::nullopt;
  return it->second;
}

void FlowTable::noteUnknownEvent(const FlowKey& key, std::chrono::steady_clock::time_point at) {
  MutexLock lock(mu_);
  unknownEvents_[key] = at;
}

size_t FlowTable::unknownEventCount() const {
  MutexLock lock(mu_);
  return unknownEvents_.size();
}

// ---- The packet step's table work ---------------------------------------------------

FlowTable::Remembered FlowTable::lookup(const ParsedPacket& packet, bool uidPresent, uint32_t mark) {
  const FlowKey& key = packet.key;
  const bool tcp = key.protocol == kProtocolTCP;
  // Only a SYN without ACK opens a connection. With both flags set the masked value differs from
  // kTcpSyn, so a SYN-ACK does not count.
  const bool syn = tcp && (packet.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn;
  const QueueVerdict accept{NF_ACCEPT, mark};
  Remembered found;
  MutexLock lock(mu_);
  if (auto it = flows_.find(key); it != flows_.end()) {
    found.decision = it->second;
    found.hasSession = found.decision->tcp != nullptr;
    // May be null even for a remembered flow: remember() publishes the decision first and attaches
    // the recheck under a second hold of the lock.
    if (!found.hasSession) found.recheck = found.decision->recheck;
  }
  // A TCP flow that ended lately: its last packets go where it went, and
  // only a new connection on the tuple is decided afresh.
  if (syn) {
    ended_.reopened(key);
  } else if (tcp && !found.decision) {
    if (auto route = ended_.find(key, std::chrono::steady_clock::now())) {
      found.verdict = endedVerdictLocked(*route, mark);
      return found;
    }
    // A packet without a socket owner's uid that opens nothing comes from
    // a socket no process holds any more (closed, or the kernel answering
    // for one), of this user or of any other: no lookup can find its
    // owner. It goes the fallback's way, unrecorded; a captured flow can
    // only be taken over from its first packet, so nothing else passes.
    if (!uidPresent && !(packet.tcpFlags & kTcpSyn)) {
      // An empty executable name asks Match() for the fallback route. The packet passes only if
      // that route bypasses and routing is running; otherwise it is dropped.
      if (gate_.snapshot && gate_.active && !gate_.paused && Match(*gate_.snapshot, "").bypass) {
        found.verdict = accept;
      } else {
        found.verdict = QueueVerdict{NF_DROP, mark};
      }
      return found;
    }
  }
  // The returns above leave the generation at 0, which is harmless because they already carry a
  // verdict.
  found.generation = gate_.generation;
  return found;
}

QueueVerdict FlowTable::endFlow(const FlowKey& key, const std::shared_ptr<flowDecision>& remembered,
                                endedRoute route, uint32_t mark) {
  MutexLock lock(mu_);
  // Compares the pointer, not the contents: if another thread has put a new decision on this key,
  // that one stays and only this packet follows the ended route.
  if (auto it = flows_.find(key); it != flows_.end() && it->second == remembered) {
    flows_.erase(it);
    ended_.ended(key, route, std::chrono::steady_clock::now());
  }
  return endedVerdictLocked(route, mark);
}

QueueVerdict FlowTable::endedVerdictLocked(endedRoute route, uint32_t mark) {
  // A direct flow keeps the packet's own mark and ignores the gate. A captured one needs the
  // gate's capture mark, and without running routing it ends at the drop below.
  switch (route) {
    case endedRoute::direct:
      return QueueVerdict{NF_ACCEPT, mark};
    case endedRoute::capture:
      // Only while routing: a paused or stopping capture drops what it
      // would have captured.
      if (gate_.active && !gate_.paused) return QueueVerdict{NF_ACCEPT, gate_.captureMark};
      break;
    case endedRoute::drop:
      break;
  }
  return QueueVerdict{NF_DROP, mark};
}

std::optional<QueueVerdict> FlowTable::unknownOwner(const FlowKey& key, uint64_t generation, uint32_t mark) {
  MutexLock lock(mu_);
  if (!gate_.snapshot || !gate_.active || gate_.paused || gate_.generation != generation) return std::nullopt;
  flowDecision unknown;
  unknown.route = Match(*gate_.snapshot, "");
  unknown.last = std::chrono::steady_clock::now();
  auto seen = unknownEvents_.find(key);
  // The time is stored only when a report is made, so a busy flow is still reported once per
  // interval: after a report at 0 s, a packet at 59 s adds nothing and one at 60 s adds an entry.
  if (seen == unknownEvents_.end() || unknown.last - seen->second >= kUnknownEventInterval) {
    if (unknownEvents_.size() >= kMaxUnknownEvents) {
      std::erase_if(unknownEvents_, [&](const auto& e) { return unknown.last - e.second >= kUnknownEventInterval; });
      // Clearing keeps the map bounded at the price of reporting some flows again within the
      // minute.
      if (unknownEvents_.size() >= kMaxUnknownEvents) unknownEvents_.clear();
    }
    unknownEvents_[key] = unknown.last;
    recordDecisionLocked(unknown, *gate_.snapshot, key);
  }
  if (unknown.route.bypass) return QueueVerdict{NF_ACCEPT, mark};
  if (unknown.route.blocked) return QueueVerdict{NF_DROP, mark};
  // The id is set only if this call recorded an entry, so a packet within the quiet interval
  // leaves older entries untouched. The fallback wants the flow relayed here, which cannot be done
  // without a known owner.
  if (!unknown.diagnosticID.empty()) {
    for (auto& entry : entries_) {
      if (entry.eventId != unknown.diagnosticID) continue;
      entry.error = std::string(kTextUnverifiedOwner);
      entry.decisionReason = std::string(kReasonForwardingFailed);
    }
  }
  return std::nullopt;
}

FlowTable::Fresh FlowTable::remember(const FlowKey& key, const std::shared_ptr<flowDecision>& fresh, bool syn,
                                     uint64_t generation, uint32_t mark, bool hostPaths) {
  const bool tcp = key.protocol == kProtocolTCP;
  const QueueVerdict drop{NF_DROP, mark};
  Fresh result;
  std::shared_ptr<relaySession> oldTcp;
  std::shared_ptr<udpRelaySession> oldUdp;
  bool full = false;
  // Evicted decisions are released after the lock (they may hold a
  // process directory open).
  std::vector<std::shared_ptr<flowDecision>> evicted;
  {
    MutexLock lock(mu_);
    // A decision that bypasses by itself needs no snapshot and is remembered even while routing is
    // paused. Any other is matched against the current snapshot, and only if the gate is still the
    // one the caller looked up under.
    if (!fresh->bypass) {
      if (gate_.paused || !gate_.active || !gate_.snapshot || gate_.generation != generation) {
        result.verdict = drop;
        return result;
      }
      fresh->route = Match(*gate_.snapshot, ownerPlace{fresh->owner.executable, hostPaths,
                                                       fresh->sandbox ? &*fresh->sandbox : nullptr});
      // A captured TCP flow can only be taken over from its first packet.
      if (!fresh->route.bypass && tcp && !syn) {
        result.verdict = drop;
        return result;
      }
    }
    auto it = flows_.find(key);
    // Replacing the decision of a known key does not grow the map, so room is made only for a new
    // key.
    if (it == flows_.end() && flows_.size() >= kMaxFlows) {
      // Room is made by forgetting the bypassing flows used least lately;
      // their packets are only decided again. Captured flows are kept.
      for (const FlowKey& old : leastRecentlyUsedBypassing(flows_, kFlowEvictionBatch)) {
        // The lock has been held since the keys were picked from flows_, so each is expected to be
        // found.
        auto victim = flows_.find(old);
        evicted.push_back(std::move(victim->second));
        flows_.erase(victim);
      }
      evictedFlows_.fetch_add(evicted.size(), std::memory_order_relaxed);
      it = flows_.end();
      // Still full only if nothing could be evicted: with 8192 captured flows the batch is empty,
      // the size stays 8192 and this is true.
      full = flows_.size() >= kMaxFlows;
    }
    if (full) {
      // Nothing can be forgotten: this flow is decided, not remembered.
    } else if (it == flows_.end() || it->second->owner != fresh->owner || it->second->route != fresh->route ||
               it->second->bypass != fresh->bypass) {
      if (it != flows_.end()) oldTcp = std::move(it->second->tcp);
      // Looked up even when the key had no decision, because the sweep removes decisions and UDP
      // sessions independently and a session can be left without one.
      if (auto u = udp_.find(key); u != udp_.end()) {
        oldUdp = std::move(u->second);
        udp_.erase(u);
      }
      // Recorded before the insert, so the diagnostic id is in place when other threads can first
      // find the decision. The gate check above guarantees the snapshot here.
      if (!fresh->bypass) recordDecisionLocked(*fresh, *gate_.snapshot, key);
      flows_.insert_or_assign(key, fresh);
      result.inForce = fresh;
    } else {
      // An equal decision is already there, for instance from another packet of the same flow. It
      // is kept with its session and recheck, and the fresh one is not recorded.
      result.inForce = it->second;
    }
  }
  evicted.clear();
  // A table full of flows that must be remembered never ends routing: a
  // new captured flow is dropped (the program retries), a new bypassing
  // one passes as decided.
  if (full) {
    if (!fresh->bypassing()) {
      droppedNewFlows_.fetch_add(1, std::memory_order_relaxed);
      result.verdict = drop;
      return result;
    }
    passedNewFlows_.fetch_add(1, std::memory_order_relaxed);
    result.verdict = QueueVerdict{NF_ACCEPT, mark};
    return result;
  }
  if (oldTcp) oldTcp->close();
  if (oldUdp) oldUdp->close();
  // Flows whose later packets re-check their owner (all but captured TCP
  // flows, which get a relay session) hold the owner's process for it.
  if (result.inForce == fresh && (fresh->bypassing() || !tcp)) {
    // Opened without the lock since it deals with the owner's process, then attached under it
    // because lookup() reads the field there. A decision that was already in force is skipped.
    if (auto held = ownerRecheck::open(fresh->owner)) {
      MutexLock lock(mu_);
      fresh->recheck = std::move(held);
    }
  }
  return result;
}

QueueVerdict FlowTable::verdict(const std::shared_ptr<flowDecision>& inForce, uint64_t generation, uint32_t mark) {
  MutexLock lock(mu_);
  // Refreshed for dropped packets as well, so the sweep's idle time counts from the last packet
  // seen, not the last one let through.
  inForce->last = std::chrono::steady_clock::now();
  if (inForce->bypassing()) return QueueVerdict{NF_ACCEPT, mark};
  // A decision from an older generation is dropped, not marked for capture, since the relay side
  // may no longer match it.
  if (gate_.active && !gate_.paused && gate_.generation == generation && !inForce->route.blocked)
    return QueueVerdict{NF_ACCEPT, gate_.captureMark};
  return QueueVerdict{NF_DROP, mark};
}

}  // namespace velnor
