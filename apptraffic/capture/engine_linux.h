// The capture engine of one desktop user: the snapshot in force, the
// installed capture, node and system protection, and the state machine the
// control server drives.
//
// Lock order (a thread holding one of these may only take those after it):
//   1. controlServer::mu_          one request at a time on the control socket
//   2. Engine::operation_          Activate, Pause, Stop, UpdateNodeProtection
//                                  and a protection failure's stop
//   3. Engine::mu_                 engine state, host, installed record,
//                                  diagnostics of protection
//   4. FlowTable::mu_              flow decisions, UDP sessions, tracked relay
//                                  connections, the gate the engine publishes
//   5. tcpSession::mu_,           a relay session's own state
//      udpSession::mu_
//   6. udpMemoryBudget::mu_        the UDP memory budget (a UDP session
//                                  reserves under its own mutex)
// Leaves, under which no other lock is taken: CaptureContext::mu_ (a capture
// context's lanes and queue), RelayRuntime::mu_ (the runtime's sockets and
// listeners), netfilterQueue::mu_ (verdicts and configuration against
// close) and its doneMu_, sandboxIdentities::mu_ (the sandbox cache; Prepare
// takes it under 3), controlServer::hostMu_ (the bound client; under 1 when
// it changes, alone for admission) and the nft executor's queue mutex.
// The annotations of base/thread_annotations.h state the guarded fields and
// the order above; a clang build with -Wthread-safety checks them.
// A protection failure's stop is posted to protectionStops_ and takes 2 and
// then 3 on that executor, never under a lock of the failing task.
// Work that waits (tools, /proc, sock_diag, closing sessions, joining tasks)
// never runs under mu_ or FlowTable::mu_; sessions are collected under them
// and closed after.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/thread_pool.hpp>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/capture/capture_table.h"
#include "apptraffic/capture/nft_runner_linux.h"
#include "apptraffic/routing/config.h"
#include "apptraffic/routing/engine_status.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/base/mutex.h"
#include "apptraffic/decision/flow_table.h"
#include "apptraffic/decision/nfqueue_linux.h"
#include "apptraffic/routing/node_protection.h"
#include "apptraffic/decision/packet.h"
#include "apptraffic/decision/sandbox_identity_linux.h"
#include "apptraffic/base/result.h"
#include "apptraffic/protection/system_protection.h"
#include "apptraffic/relay/relay_events.h"
#include "apptraffic/relay/udp_memory.h"

namespace velnor {

class Engine;
class RelayConnection;
class RelayRuntime;

// The resolved system tools and names that installing and removing one
// user's capture works with; recovery builds it without an engine.
struct captureTools {
  uint32_t uid = 0;
  std::shared_ptr<const NftRunner> nft;  // never null
  std::string tableName;
};

// The tools of `uid`'s capture, resolved from the trusted system paths; nft
// in process where the library can be used (NftRunner::open).
Result<captureTools> trustedCaptureTools(uint32_t uid);

// What one installation of capture put in place: the marks, route table,
// rule priority and relay ports the kernel objects name, the journal cleanup
// goes by, and the runtime (the context: stop source, queue, task lanes) and
// relay runtime its tasks run on. The backend builds it; the engine keeps it
// whole and replaces it whole.
struct installedCapture {
  uint32_t captureMark = 0;
  uint32_t bypassMark = 0;
  int64_t routeTable = 0;
  int64_t priority = 0;
  // The transparent listeners' ports; a later installation asks for the same.
  uint16_t tcpPort = 0;
  uint16_t udpPort = 0;
  captureJournal journal;  // what cleanup removes when no table names it
  std::shared_ptr<CaptureContext> context;
  // The listeners, UDP listener sockets and io threads of the relays.
  std::shared_ptr<RelayRuntime> relays;
};

// What an installation left: its record (on failure, what cleanupRules and
// closeCapture undo) and its outcome.
struct captureStart {
  installedCapture installed;
  Outcome outcome;
};

// Installs and removes capture in the kernel for an engine: the table, the
// policy routing, the queue, the relays and the capture's tasks, and the
// recovery guard a crashed helper leaves behind.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Ends the installed capture's tasks (first step of a stop).
  virtual void cancel(const installedCapture& installed) = 0;
  // Installs capture, starting from the engine's record of the capture
  // before (`previous`: released, its ports to be reused).
  virtual captureStart startCapture(Engine& engine, const installedCapture& previous) = 0;
  // Removes everything installed for the user and verifies that none is
  // left; `remembered` names what to remove when no table does. Success
  // means nothing is left to remember.
  virtual Outcome cleanupRules(const captureTools& tools, const captureJournal& remembered) = 0;
  // Closes the queue, listeners and UDP sockets and cancels the tasks.
  virtual void closeCapture(Engine& engine, const installedCapture& installed) = 0;
  virtual Result<bool> recoveryGuardPresent(const captureTools& tools) = 0;
  // Removes the recovery guard table and the recovery marker.
  virtual Outcome removeRecoveryGuard(const captureTools& tools) = 0;
};

// The kernel-facing backend of this build.
std::unique_ptr<CaptureBackend> newKernelCapture();

class Engine : public controlEngine, public RelayEvents {
 public:
  ~Engine() override;

  Outcome Activate(const std::string& revision) override;
  Outcome Pause() override;
  Outcome Prepare(const Snapshot* snapshot) override;
  void SetHostPID(pid_t pid) override;
  EngineStatus Status() override;
  Outcome Stop() override;
  Outcome UpdateNodeProtection(const nodeProtectionSnapshot& protection) override;

  uint32_t uid() const override { return uid_; }
  const captureTools& tools() const { return tools_; }
  const std::string& tableName() const { return tools_.tableName; }
  const NftRunner& nft() const { return *tools_.nft; }
  std::shared_ptr<const nodeProtectionSnapshot> nodeProtection() const { return nodeProtection_.load(); }
  std::shared_ptr<const systemProtection> protection() const { return protection_.load(); }
  uint64_t generation() const;

  // The flows of this engine's capture.
  FlowTable& flows() { return flows_; }

  // ---- What the relays report and ask for (RelayEvents) -----------------
  void failProtection(const std::shared_ptr<CaptureContext>& context, std::string_view reason) override;
  void addDropped(uint64_t count = 1) override { dropped_.fetch_add(count, std::memory_order_relaxed); }
  void addDescriptorShortage() override { descriptorShortages_.fetch_add(1, std::memory_order_relaxed); }
  std::shared_ptr<RelayRuntime> relayRuntime() const override;
  const std::shared_ptr<udpMemoryBudget>& udpMemory() const override { return udpMemory_; }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Routing stopped for a protection failure of the capture in force.
  bool protectionFailed() const { return protectionFailed_.load(); }
  // When the packet step in progress started (uptime in ms, plus one), 0
  // between packets; the lease watcher expires the heartbeat on it.
  int64_t packetBusySince() const { return packetBusy_.load(); }
  // ------------------------------------------------------------------------

  // The packet step: the verdict and mark for one queued packet. Runs on
  // the capture's packets lane only, one packet at a time.
  QueueVerdict decide(std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent);

  // The installed capture's context (null when none is installed).
  std::shared_ptr<CaptureContext> context() const;

  // Start the lease watcher and the protection discovery watcher of an
  // installed capture, each on its lane of `context`
  // (engine_protection_linux.cpp).
  void watchProtection(const std::shared_ptr<CaptureContext>& context);
  void watchProtectionDiscovery(const std::shared_ptr<CaptureContext>& context);
  // Records the outcome of a stop that a protection failure caused.
  void recordProtectionStop(const std::string& reason, const Outcome& stop);
  // ------------------------------------------------------------------------

  // ---- What the capture backend reports while it installs and closes ----
  // The preflight's protection record, in force from here on; no failure
  // recorded, not ready until the table is in force.
  void startProtection(systemProtection discovered);
  // The installation's queue answers from here on: `installed` becomes the
  // engine's record (replacing the one before whole), and the engine is
  // installing and paused, so routed flows are dropped until activation.
  // Called again as the installation gets further.
  void installing(const installedCapture& installed);
  // The table is in force: protection is ready, no recovery guard remains.
  void protectionInForce();
  // The queue, relays and tasks are closed: capture is released, and every
  // remembered flow goes with its relay sessions.
  void captureClosed();
  // The record of the installed capture (or of the last one); never null.
  std::shared_ptr<const installedCapture> installed() const;
  // ------------------------------------------------------------------------

  // ---- Relays (engine_relays_linux.cpp) ---------------------------------
  // Opens the transparent TCP and UDP listeners (IPv4, then IPv6) on the
  // relay runtime of `installed` and starts their tasks; a missing or
  // cancelled context and a missing runtime are made first. The ports the
  // listeners got (asked for again when set) are written back.
  Outcome openRelays(installedCapture& installed);
  // Closes the listeners and every tracked connection and ends the relay
  // runtime of `installed`; its context is cancelled before.
  void closeRelays(const installedCapture& installed);
  // The transparent listeners' TCP and UDP ports (0 before the first opening).
  std::pair<uint16_t, uint16_t> relayPorts() const;
  // ---- end of relays ----------------------------------------------------

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(pid_t, uint32_t, std::unique_ptr<CaptureBackend>, captureTools);

  Engine() = default;
  // The packet step's parts (see decidePacket).
  QueueVerdict decidePacket(std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent);
  // Traffic that is never captured: DNS and replies of local remote-access
  // servers, the VPN's nodes, other users' packets (dropped), everything
  // once protection failed.
  std::optional<QueueVerdict> neverCaptured(const FlowKey& key, uint32_t mark, uint32_t uid, bool uidPresent);
  // A flow with no decision in force: the system's own networks pass, the
  // owner is looked up and the fresh decision remembered.
  FlowTable::Fresh decideNewFlow(const ParsedPacket& parsed, const FlowTable::Remembered& remembered,
                                 uint32_t mark);
  // The engine's state as the flow table sees it; published to the table in
  // the same section of mu_ that changes the state.
  FlowTable::Gate gateLocked() const REQUIRES(mu_);
  void pauseFlows() REQUIRES(operation_) EXCLUDES(mu_);
  Outcome stopLocked() REQUIRES(operation_) EXCLUDES(mu_);
  // The backend's steps on the installed record: removal (which forgets the
  // journal once confirmed) and closing (which drops the queue and relays).
  Outcome cleanupInstalled() REQUIRES(operation_) EXCLUDES(mu_);
  void closeInstalled() REQUIRES(operation_) EXCLUDES(mu_);

  std::unique_ptr<CaptureBackend> capture_;

  // Serialises Activate, Pause, Stop and UpdateNodeProtection. A watcher
  // waiting for it polls, so that it still notices its capture being closed.
  Mutex operation_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;  // guards the fields below that are not atomic

  // uid_ and tools_ are set when the engine is made and only read after.
  uint32_t uid_ = 0;
  hostIdentity host_ GUARDED_BY(mu_);
  // Sandboxed apps of flow owners, by cgroup; has its own lock.
  sandboxIdentities sandboxes_;
  std::shared_ptr<const Snapshot> pending_ GUARDED_BY(mu_);
  std::shared_ptr<const Snapshot> snapshot_ GUARDED_BY(mu_);

  // Where the engine stands with the kernel. `paused_` (no new flow is
  // routed) and `lastError_` (stop is required before the next activation)
  // qualify the states that hold capture.
  enum class CaptureState {
    // Nothing of this engine's capture is in the kernel.
    released,
    // An installation is under way: the queue answers, routed flows are
    // dropped until activation completes or the installation is undone.
    installing,
    // The table, routes, queue and relays are in force.
    installed,
    // Setup or cleanup failed and the removal could not be confirmed: the
    // kernel may still hold capture. Only Stop leaves this state.
    blocked,
  };
  CaptureState state_ GUARDED_BY(mu_) = CaptureState::released;
  // Holds capture in the kernel, or may: what callers know as "active".
  bool holdsCapture() const REQUIRES(mu_) { return state_ != CaptureState::released; }
  bool paused_ GUARDED_BY(mu_) = true;
  // A recovery guard of an earlier helper is in force until Stop removes it
  // or an installation takes over from it.
  bool recovering_ GUARDED_BY(mu_) = false;
  std::string revision_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  captureTools tools_;
  std::set<std::string> retiredNodeRuntimes_ GUARDED_BY(mu_);
  bool protectionReady_ GUARDED_BY(mu_) = false;
  std::string protectionError_ GUARDED_BY(mu_);

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> ownerFailures_{0};
  // Owners found through the kernel's record and through the /proc walk.
  std::atomic<uint64_t> ownerLookupsKernel_{0};
  std::atomic<uint64_t> ownerLookupsProc_{0};
  std::atomic<uint64_t> descriptorShortages_{0};
  std::atomic<std::shared_ptr<const systemProtection>> protection_;
  std::atomic<std::shared_ptr<const nodeProtectionSnapshot>> nodeProtection_;
  std::atomic<bool> protectionFailed_{false};
  std::atomic<int64_t> packetBusy_{0};
  std::atomic<int64_t> discoveryBusy_{0};

  // ---- UDP relay sessions ----
  std::shared_ptr<udpMemoryBudget> udpMemory_ = std::make_shared<udpMemoryBudget>();

  // ---- Flows: decisions, UDP sessions, tracked relay connections ----
  FlowTable flows_;
  // Runs the stops that protection failures post, one after another; its
  // work is waited for when the engine goes.
  asio::thread_pool protectionStops_{1};

  // Replaces the record with a copy that `change` edited, under mu_.
  template <class F>
  void replaceInstalled(F&& change) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto next = std::make_shared<installedCapture>(*installed_);
    change(*next);
    installed_ = std::move(next);
    flows_.setGate(gateLocked());
  }
  // The record of the installed capture (or of the last one), replaced
  // whole under mu_ and only by the operation holding operation_; the
  // packet step and the relays read its marks under mu_. Last, so that it
  // is destroyed first: the queue's receive task, the relays and the
  // capture's tasks have ended before any field they read goes away.
  std::shared_ptr<const installedCapture> installed_ GUARDED_BY(mu_) = std::make_shared<const installedCapture>();
};

// Creates the engine for desktop user `uid` served for the host process
// `hostPid`, with the kernel backend or the given one.
Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid);
Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture);
// The same with the given tools instead of the trusted ones of `uid`.
Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture,
                                          captureTools tools);

// Fault injection before every owner lookup of the packet step. Only test
// programs define it; in the helper the weak reference is null.
void ownerLookupTestHook(const FlowKey& key) __attribute__((weak));

}  // namespace velnor
