// The flows of one user's capture: the remembered decisions, the UDP relay
// sessions, the tracked relay connections, the flows that ended lately, the
// reports of flows whose owner could not be found and the window of
// diagnostic entries. The engine sets the gate (whether routing runs, under
// which generation, snapshot and marks) whenever its state changes; the
// packet step, the relays and the flow sweep read it and the flows under the
// table's own lock.
//
// Work that waits (/proc, sock_diag, closing sessions) never runs under the
// table's lock: sessions are collected under it and closed after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apptraffic/base/mutex.h"
#include "apptraffic/decision/ended_flows.h"
#include "apptraffic/decision/nfqueue_linux.h"
#include "apptraffic/decision/packet.h"
#include "apptraffic/routing/config.h"
#include "apptraffic/routing/engine_status.h"

namespace velnor {

// A relay connection as the table tracks it: closing is idempotent, safe
// from any thread and never waits.
class trackedConnection {
 public:
  virtual ~trackedConnection() = default;
  virtual void close() = 0;
};

inline constexpr size_t kMaxTrackedConnections = 3072;

class FlowTable {
 public:
  using FlowMap = std::unordered_map<FlowKey, std::shared_ptr<flowDecision>, FlowKeyHash>;
  using UdpMap = std::unordered_map<FlowKey, std::shared_ptr<udpRelaySession>, FlowKeyHash>;

  // The engine's state as the flows see it.
  struct Gate {
    uint64_t generation = 0;
    // Capture is held in the kernel, or may be.
    bool active = false;
    bool paused = true;
    std::shared_ptr<const Snapshot> snapshot;
    uint32_t captureMark = 0;
    uint32_t bypassMark = 0;
  };

  // What the relays read and change under the lock: the remembered
  // decisions, the UDP sessions, and the gate a decision is honoured in.
  struct View {
    FlowMap& flows;
    UdpMap& udp;
    // Flows that ended lately, whose last packets go where the flow went.
    endedFlows& ended;
    uint64_t generation;
    bool active;
    bool paused;
    const std::shared_ptr<const Snapshot>& snapshot;
    uint32_t captureMark;
    uint32_t bypassMark;
    // Routing now: installed, not paused, a snapshot in force.
    bool running() const { return active && !paused && snapshot != nullptr; }
  };

  // Runs `f(View&)` with the lock held. `f` must be short: no tools, no
  // /proc, no session closing.
  template <class F>
  decltype(auto) withFlows(F&& f) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    View view{flows_, udp_, ended_, gate_.generation, gate_.active, gate_.paused, gate_.snapshot,
              gate_.captureMark, gate_.bypassMark};
    return f(view);
  }

  // ---- The gate --------------------------------------------------------
  void setGate(Gate gate);
  // Routing starts under `gate`: the decisions that did not bypass are
  // forgotten; their relay sessions are returned for closing outside locks.
  std::vector<std::shared_ptr<relaySession>> activate(Gate gate);
  // Routing pauses under `gate`: as activate, and every UDP session and
  // tracked connection ends too.
  std::vector<std::shared_ptr<relaySession>> pause(Gate gate);
  // Capture is released under `gate`: every decision, ended flow and UDP
  // session is forgotten.
  std::vector<std::shared_ptr<relaySession>> release(Gate gate);

  // ---- Tracked relay connections ----------------------------------------
  // Adds a relay connection to the tracked set if capture is active, not
  // paused, `generation` is current and fewer than kMaxTrackedConnections
  // are tracked; otherwise closes it (under the lock) and returns false.
  bool track(const std::shared_ptr<trackedConnection>& connection, uint64_t generation);
  // Closes the connection, then removes it from the tracked set. Nothing for
  // a null connection; safe on one never tracked or already untracked.
  void untrack(const std::shared_ptr<trackedConnection>& connection);
  // Closes every tracked connection.
  void closeTracked();
  size_t trackedConnections() const;

  // ---- Diagnostics -----------------------------------------------------
  // Writes a relay failure into the diagnostic entry of `eventId` (nothing
  // for an empty id or one that has been pushed out).
  void recordDiagnosticError(const std::string& eventId, const std::string& text);
  std::vector<DiagnosticEntry> entries() const;
  // Relay sessions: UDP sessions and captured TCP flows with their session.
  int64_t sessions() const;
  // A full table: bypassing decisions forgotten to make room, and new flows
  // decided while nothing could be forgotten (captured ones dropped,
  // bypassing ones let through unremembered).
  uint64_t evictedFlows() const { return evictedFlows_.load(); }
  uint64_t droppedNewFlows() const { return droppedNewFlows_.load(); }
  uint64_t passedNewFlows() const { return passedNewFlows_.load(); }

  // ---- Unidentified flows -----------------------------------------------
  // When the unidentified flow `key` was last reported, if it was.
  std::optional<std::chrono::steady_clock::time_point> unknownEventAt(const FlowKey& key) const;
  // Records that the unidentified flow `key` was last reported at `at`.
  void noteUnknownEvent(const FlowKey& key, std::chrono::steady_clock::time_point at);
  size_t unknownEventCount() const;

  // ---- The packet step's table work (flow_table.cpp) ----------------------
  // What the table remembers of a packet's flow.
  struct Remembered {
    std::shared_ptr<flowDecision> decision;
    std::shared_ptr<const ownerRecheck> recheck;  // for a decision without session
    bool hasSession = false;
    uint64_t generation = 0;  // the gate's, when looked up
    // Set when the table alone decides the packet.
    std::optional<QueueVerdict> verdict;
  };
  // Looks up the flow of `packet`: the remembered decision, or the way of a
  // flow that ended lately, or the fallback's way for a packet no socket
  // owns. `mark` is the packet's own.
  Remembered lookup(const ParsedPacket& packet, bool uidPresent, uint32_t mark);
  // The flow's owner no longer holds its socket: the flow ended going
  // `route`, unless its decision was replaced meanwhile.
  QueueVerdict endFlow(const FlowKey& key, const std::shared_ptr<flowDecision>& remembered, endedRoute route,
                       uint32_t mark);
  // A flow whose owner could not be found, while routing runs under
  // `generation`: reported (at most once a minute per flow) and decided by
  // the fallback. Empty when the fallback neither bypasses nor blocks.
  std::optional<QueueVerdict> unknownOwner(const FlowKey& key, uint64_t generation, uint32_t mark);
  // Remembers the fresh decision of a new flow (matched against the
  // snapshot unless it bypasses; `hostPaths` as ownerPlace::hostPaths) and returns the decision in force, or the
  // verdict when routing moved on, a captured TCP flow cannot be taken over
  // or the table is full.
  struct Fresh {
    std::shared_ptr<flowDecision> inForce;
    std::optional<QueueVerdict> verdict;
  };
  Fresh remember(const FlowKey& key, const std::shared_ptr<flowDecision>& fresh, bool syn, uint64_t generation,
                 uint32_t mark, bool hostPaths = true);
  // The verdict for a packet of the flow whose decision `inForce` holds.
  QueueVerdict verdict(const std::shared_ptr<flowDecision>& inForce, uint64_t generation, uint32_t mark);

  // ---- The flow sweep (flow_expiry_linux.cpp) ---------------------------
  // Scratch space of the flow sweep, kept between sweeps.
  struct SweepScratch;
  // One sweep: forgets decisions whose owner went away or that idled too
  // long, and closes the relay sessions that belong to them.
  void sweepFlows(std::chrono::steady_clock::time_point now, SweepScratch& scratch);

 private:
  // Forgets the non-bypassing decisions; returns their relay sessions for
  // closing outside the lock.
  std::vector<std::shared_ptr<relaySession>> forgetRoutedFlowsLocked() REQUIRES(mu_);
  void closeTrackedLocked() REQUIRES(mu_);
  void recordDecisionLocked(flowDecision& decision, const Snapshot& snapshot, const FlowKey& key) REQUIRES(mu_);
  // The verdict for a packet of a flow that ended after going `route`.
  QueueVerdict endedVerdictLocked(endedRoute route, uint32_t mark) REQUIRES(mu_);

  mutable Mutex mu_;  // guards every field below that is not atomic
  Gate gate_ GUARDED_BY(mu_);
  FlowMap flows_ GUARDED_BY(mu_);
  UdpMap udp_ GUARDED_BY(mu_);
  endedFlows ended_ GUARDED_BY(mu_);
  std::unordered_set<std::shared_ptr<trackedConnection>> connections_ GUARDED_BY(mu_);
  std::unordered_map<FlowKey, std::chrono::steady_clock::time_point, FlowKeyHash> unknownEvents_ GUARDED_BY(mu_);
  uint64_t nextEvent_ GUARDED_BY(mu_) = 0;
  std::vector<DiagnosticEntry> entries_ GUARDED_BY(mu_);

  std::atomic<uint64_t> evictedFlows_{0};
  std::atomic<uint64_t> droppedNewFlows_{0};
  std::atomic<uint64_t> passedNewFlows_{0};
};

}  // namespace velnor
