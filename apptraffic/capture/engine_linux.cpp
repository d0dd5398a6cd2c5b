#include "apptraffic/capture/engine_linux.h"

#include <linux/netfilter.h>

#include <algorithm>

#include "apptraffic/decision/flow_eviction.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/owner_recheck_linux.h"
#include "apptraffic/protection/system_runtime_linux.h"

namespace velnor {

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid) {
  return NewEngine(hostPid, uid, newKernelCapture());
}

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture) {
  auto tools = trustedCaptureTools(uid);
  if (!tools) return tools.error();
  return NewEngine(hostPid, uid, std::move(capture), std::move(*tools));
}

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture,
                                          captureTools tools) {
  auto host = readHost(hostPid);
  if (!host || host->uid != uid) return Error("invalid capture host identity");
  std::unique_ptr<Engine> engine(new Engine());
  engine->capture_ = std::move(capture);
  engine->uid_ = uid;
  engine->tools_ = std::move(tools);
  auto guard = engine->capture_->recoveryGuardPresent(engine->tools_);
  if (!guard) return guard.error();
  MutexLock lock(engine->mu_);
  engine->host_ = *host;
  engine->recovering_ = *guard;
  return engine;
}

Result<captureTools> trustedCaptureTools(uint32_t uid) {
  auto nft = NftRunner::open();
  if (!nft) return nft.error();
  return captureTools{uid, std::move(*nft), captureTableName(uid)};
}

uint64_t Engine::generation() const {
  MutexLock lock(mu_);
  return generation_;
}

Outcome Engine::Prepare(const Snapshot* snapshot) {
  if (snapshot == nullptr) return Error("missing capture snapshot");
  Snapshot validated = *snapshot;
  if (auto valid = Validate(&validated); !valid) return valid;
  if (validated.nodeProtection) {
    auto installed = nodeProtection_.load();
    if (!olderThanInstalled(installed.get(), *validated.nodeProtection)) {
      if (auto updated = UpdateNodeProtection(*validated.nodeProtection); !updated) return updated;
    }
  }
  // Rules inside Flatpak installations are read against this machine's
  // installations, for the apps of this user.
  std::vector<std::string> flatpakRoots = flatpakInstallations(uid_);
  MutexLock lock(mu_);
  if (holdsCapture() && !paused_) return Error("capture must be paused before prepare");
  auto copy = copySnapshot(validated);
  if (!copy) return Error("invalid capture snapshot");
  copy->index = std::make_shared<const routingIndex>(buildRoutingIndex(*copy, flatpakRoots));
  sandboxes_.setFlatpakRoots(std::move(flatpakRoots));
  pending_ = std::make_shared<const Snapshot>(std::move(*copy));
  return success();
}

Outcome Engine::Activate(const std::string& revision) {
  MutexLock op(operation_);
  bool wasActive = false;
  {
    MutexLock lock(mu_);
    if (!pending_ || pending_->revision != revision) return Error("capture revision is not prepared");
    if (holdsCapture()) {
      if (!paused_) return Error("capture is already active");
      if (!lastError_.empty()) return Error("capture engine failed; stop is required before restarting");
    }
    auto nodes = nodeProtection_.load();
    if (!nodes || nodes->revision != revision) return Error("node protection is not installed for capture revision");
    wasActive = holdsCapture();
  }
  if (!wasActive) {
    captureStart started = capture_->startCapture(*this, *installed());
    {
      MutexLock lock(mu_);
      installed_ = std::make_shared<const installedCapture>(std::move(started.installed));
      flows_.setGate(gateLocked());
    }
    if (!started.outcome) {
      {
        MutexLock lock(mu_);
        paused_ = true;
        lastError_ = "capture setup failed";
        protectionReady_ = false;
        protectionError_ = "system protection preflight failed";
        flows_.setGate(gateLocked());
      }
      if (!cleanupInstalled()) {
        MutexLock lock(mu_);
        state_ = CaptureState::blocked;
        protectionError_ = "capture removal could not be confirmed";
        flows_.setGate(gateLocked());
        return Error("capture setup and cleanup failed; capture remains blocked");
      }
      closeInstalled();
      MutexLock lock(mu_);
      state_ = CaptureState::released;
      flows_.setGate(gateLocked());
      return started.outcome;
    }
  }
  std::vector<std::shared_ptr<relaySession>> sessions;
  {
    MutexLock lock(mu_);
    snapshot_ = pending_;
    revision_ = revision;
    state_ = CaptureState::installed;
    paused_ = false;
    lastError_.clear();
    ++generation_;
    sessions = flows_.activate(gateLocked());
  }
  for (auto& session : sessions) session->close();
  return success();
}

Outcome Engine::Pause() {
  MutexLock op(operation_);
  pauseFlows();
  return success();
}

void Engine::pauseFlows() {
  std::vector<std::shared_ptr<relaySession>> sessions;
  {
    MutexLock lock(mu_);
    paused_ = true;
    ++generation_;
    sessions = flows_.pause(gateLocked());
  }
  for (auto& session : sessions) session->close();
}

FlowTable::Gate Engine::gateLocked() const {
  return FlowTable::Gate{generation_, holdsCapture(), paused_, snapshot_, installed_->captureMark,
                         installed_->bypassMark};
}

Outcome Engine::Stop() {
  MutexLock op(operation_);
  return stopLocked();
}

Outcome Engine::stopLocked() {
  capture_->cancel(*installed());
  if (auto removed = cleanupInstalled(); !removed) {
    MutexLock lock(mu_);
    lastError_ = "capture cleanup incomplete";
    state_ = CaptureState::blocked;
    protectionReady_ = false;
    protectionError_ = "capture removal could not be confirmed";
    flows_.setGate(gateLocked());
    return removed;
  }
  {
    MutexLock lock(mu_);
    state_ = CaptureState::released;
    protectionReady_ = false;
    flows_.setGate(gateLocked());
  }
  pauseFlows();
  closeInstalled();
  {
    MutexLock lock(mu_);
    state_ = CaptureState::released;
    flows_.setGate(gateLocked());
  }
  if (auto guard = capture_->removeRecoveryGuard(tools_); !guard) return guard;
  MutexLock lock(mu_);
  recovering_ = false;
  paused_ = false;
  revision_.clear();
  lastError_.clear();
  pending_.reset();
  snapshot_.reset();
  protectionReady_ = false;
  flows_.setGate(gateLocked());
  if (auto nodes = nodeProtection_.load()) retiredNodeRuntimes_.insert(nodes->runtimeId);
  nodeProtection_.store(nullptr);
  return success();
}

Outcome Engine::cleanupInstalled() {
  Outcome removed = capture_->cleanupRules(tools_, installed()->journal);
  if (removed) replaceInstalled([](installedCapture& record) { record.journal = captureJournal{}; });
  return removed;
}

void Engine::closeInstalled() {
  capture_->closeCapture(*this, *installed());
  // Closed, the relay runtime is no longer the capture's.
  replaceInstalled([](installedCapture& record) { record.relays.reset(); });
}

std::shared_ptr<const installedCapture> Engine::installed() const {
  MutexLock lock(mu_);
  return installed_;
}

void Engine::startProtection(systemProtection discovered) {
  protection_.store(std::make_shared<const systemProtection>(std::move(discovered)));
  protectionFailed_.store(false);
  MutexLock lock(mu_);
  protectionError_.clear();
  protectionReady_ = false;
}

void Engine::installing(const installedCapture& installed) {
  auto record = std::make_shared<const installedCapture>(installed);
  MutexLock lock(mu_);
  installed_ = std::move(record);
  state_ = CaptureState::installing;
  paused_ = true;
  flows_.setGate(gateLocked());
}

void Engine::protectionInForce() {
  MutexLock lock(mu_);
  recovering_ = false;
  protectionReady_ = true;
}

void Engine::captureClosed() {
  std::vector<std::shared_ptr<relaySession>> sessions;
  {
    MutexLock lock(mu_);
    state_ = CaptureState::released;
    sessions = flows_.release(gateLocked());
  }
  for (auto& session : sessions) session->close();
}

void Engine::SetHostPID(pid_t pid) {
  auto host = readHost(pid);
  MutexLock lock(mu_);
  if (!host || host->uid != uid_) {
    paused_ = true;
    lastError_ = "capture host identity unavailable";
    flows_.setGate(gateLocked());
    return;
  }
  host_ = *host;
}

Outcome Engine::UpdateNodeProtection(const nodeProtectionSnapshot& protection) {
  auto copy = copyNodeProtection(&protection);
  if (!copy) return copy.error();
  MutexLock op(operation_);
  bool active = false, paused = false;
  std::set<std::string> retired;
  {
    MutexLock lock(mu_);
    active = holdsCapture();
    paused = paused_;
    retired = retiredNodeRuntimes_;
  }
  auto installed = nodeProtection_.load();
  auto plan = planNodeProtectionUpdate(*copy, installed.get(), retired, active, paused, tools_.tableName);
  if (!plan) return plan.error();
  if (!plan->nftScript.empty()) {
    if (!tools_.nft->apply(std::chrono::seconds(1), plan->nftScript))
      return Error(std::string(kTextNodeProtectionKernel));
  }
  MutexLock lock(mu_);
  nodeProtection_.store(plan->install);
  if (!plan->retire.empty()) retiredNodeRuntimes_.insert(plan->retire);
  return success();
}

EngineStatus Engine::Status() {
  MutexLock lock(mu_);
  EngineStatus s = idleEngineStatus();
  s.captureReleased = !holdsCapture() && !recovering_;
  s.systemProtectionReady = protectionReady_;
  s.systemProtectionState = !protectionError_.empty() ? "failed" : protectionReady_ ? "ready" : "inactive";
  s.systemProtectionError = protectionError_;
  if (!protectionError_.empty()) s.systemProtectionReason = protectionFailureReason(protectionError_);
  s.active = holdsCapture() || recovering_;
  s.ready = holdsCapture() && !paused_ && lastError_.empty() && protectionReady_;
  s.paused = paused_;
  s.revision = revision_;
  s.error = lastError_;
  s.sessions = flows_.sessions();
  s.dropped = dropped_.load();
  s.ownerFailures = ownerFailures_.load();
  s.evictedFlows = flows_.evictedFlows();
  s.droppedNewFlows = flows_.droppedNewFlows();
  s.passedNewFlows = flows_.passedNewFlows();
  s.ownerAttribution = installed_->context && installed_->context->attribution() ? "kernel" : "proc";
  s.ownerLookupsKernel = ownerLookupsKernel_.load();
  s.ownerLookupsProc = ownerLookupsProc_.load();
  s.descriptorShortages = descriptorShortages_.load();
  s.entries = flows_.entries();
  s.nftRunner = std::string(tools_.nft->kindName());
  if (auto nodes = nodeProtection_.load()) {
    s.nodeProtectionRuntime = nodes->runtimeId;
    s.nodeProtectionSequence = nodes->sequence;
    s.nodeProtectionEndpoints = static_cast<int64_t>(nodes->endpointRanges());
  }
  return s;
}

}  // namespace velnor

// ---- Packet step ----------------------------------------------------------

namespace velnor {

namespace {

// Replies of local SSH, remote-desktop and VNC servers, and all DNS, are
// never captured.
bool alwaysOpen(const FlowKey& key) {
  if (key.destinationPort == 53) return true;
  if (key.protocol == kProtocolTCP)
    return key.sourcePort == 22 || key.sourcePort == 3389 || key.sourcePort == 5900;
  return key.sourcePort == 3389;
}

std::span<const uint8_t> addressBytes(const netaddr::Address& address) {
  return std::span<const uint8_t>(address.bytes().data(), address.is4() ? 4 : 16);
}

bool listsProtectedProgram(const systemProtection* record) {
  if (record == nullptr) return false;
  return std::any_of(record->Programs.begin(), record->Programs.end(), [](const auto& p) { return p.second; });
}

bool protectedProgram(const systemProtection* record, const std::string& executable) {
  if (record == nullptr) return false;
  auto it = record->Programs.find(executable);
  return it != record->Programs.end() && it->second;
}

// Clears the busy stamp on every way out of a decision.
class BusyStamp {
 public:
  explicit BusyStamp(std::atomic<int64_t>& stamp) : stamp_(stamp) { stamp_.store(uptimeMillis() + 1); }
  ~BusyStamp() { stamp_.store(0); }

 private:
  std::atomic<int64_t>& stamp_;
};

}  // namespace

Engine::~Engine() {
  // An engine dropped with capture installed ends the capture's queue,
  // relays and tasks before any field they use goes; once cancelled, no task
  // starts another protection stop. The relays are shut down here, not left
  // to the record's last reference: a relay task may hold one, and its io
  // threads would outlive the engine they call into.
  const std::shared_ptr<const installedCapture> record = installed();
  if (record->context) {
    record->context->close([&] { closeRelays(*record); });
  } else if (record->relays) {
    closeRelays(*record);
  }
  protectionStops_.join();
}

std::shared_ptr<CaptureContext> Engine::context() const {
  MutexLock lock(mu_);
  return installed_->context;
}

QueueVerdict Engine::decide(std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
  BusyStamp busy(packetBusy_);
  const QueueVerdict verdict = decidePacket(packet, mark, uid, uidPresent);
  if (verdict.verdict == NF_DROP) dropped_.fetch_add(1, std::memory_order_relaxed);
  return verdict;
}

// The packet step, in the order its table is read: traffic that is never
// captured, the remembered decision (or the way of an ended flow), whether
// that decision still holds, the owner lookup and fresh decision of a new
// flow, and the verdict of the decision in force. Every drop it returns is
// counted by decide.
QueueVerdict Engine::decidePacket(std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
  const QueueVerdict drop{NF_DROP, mark};

  auto parsed = parsePacket(packet);
  if (!parsed) return drop;
  const FlowKey& key = parsed->key;
  const bool tcp = key.protocol == kProtocolTCP;
  const uint8_t handshake = parsed->tcpFlags & (kTcpSyn | kTcpAck);
  const bool syn = tcp && handshake == kTcpSyn;

  if (auto open = neverCaptured(key, mark, uid, uidPresent)) return *open;

  FlowTable::Remembered remembered = flows_.lookup(*parsed, uidPresent, mark);
  if (remembered.verdict) return *remembered.verdict;

  std::shared_ptr<flowDecision> inForce;
  // A captured TCP flow with its relay session is trusted as it is; others
  // are checked against their owner on every packet. A SYN starts afresh.
  if (remembered.decision && !syn &&
      (remembered.hasSession || (remembered.recheck ? remembered.recheck->valid(remembered.decision->owner,
                                                                                queueReceiveBatch())
                                                    : remembered.decision->owner.valid())))
    inForce = remembered.decision;
  // A TCP flow whose owner no longer holds its socket has ended: what still
  // comes (the last ACK, FIN or RST of a closed or orphaned socket) belongs
  // to no program, and deciding it again would find nobody. An owner that
  // still holds the socket but failed the check (it ran another program) is
  // decided again.
  if (remembered.decision && !inForce && !syn && tcp && !remembered.decision->owner.socketValid()) {
    const endedRoute route = remembered.decision->bypassing()      ? endedRoute::direct
                             : remembered.decision->route.blocked ? endedRoute::drop
                                                                  : endedRoute::capture;
    return flows_.endFlow(key, remembered.decision, route, mark);
  }

  if (!inForce) {
    auto fresh = decideNewFlow(*parsed, remembered, mark);
    if (fresh.verdict) return *fresh.verdict;
    inForce = std::move(fresh.inForce);
  }
  return flows_.verdict(inForce, remembered.generation, mark);
}

std::optional<QueueVerdict> Engine::neverCaptured(const FlowKey& key, uint32_t mark, uint32_t uid, bool uidPresent) {
  const QueueVerdict accept{NF_ACCEPT, mark};
  if (alwaysOpen(key)) return accept;
  {
    auto nodes = nodeProtection_.load();
    if (permits(nodes.get(), addressBytes(key.destination), key.destinationPort, key.protocol)) return accept;
  }
  if (uidPresent && uid != uid_) return QueueVerdict{NF_DROP, mark};
  // Protection has failed: routing is being taken down and every new flow
  // leaves directly once the lease lapses. Packets still queued (a backlog
  // after the helper was frozen) pass the same way at once, rather than each
  // waiting for an owner lookup that would hold the removal back for minutes.
  if (protectionFailed_.load(std::memory_order_relaxed)) return accept;
  return std::nullopt;
}

FlowTable::Fresh Engine::decideNewFlow(const ParsedPacket& parsed, const FlowTable::Remembered& remembered,
                                       uint32_t mark) {
  const FlowKey& key = parsed.key;
  const bool tcp = key.protocol == kProtocolTCP;
  const uint8_t handshake = parsed.tcpFlags & (kTcpSyn | kTcpAck);
  const bool syn = tcp && handshake == kTcpSyn;
  const bool synAck = tcp && handshake == (kTcpSyn | kTcpAck);
  const QueueVerdict accept{NF_ACCEPT, mark};
  const QueueVerdict drop{NF_DROP, mark};
  const auto protection = protection_.load();
  FlowTable::Fresh decided;

  if (permits(protection.get(), key.destination, key.protocol, key.sourcePort, key.destinationPort)) {
    decided.verdict = accept;
    return decided;
  }

  // The host and the kernel's record are only needed when a new decision
  // is made.
  pid_t hostPid = 0;
  std::string hostStart;
  std::shared_ptr<const kernelAttribution> attribution;
  std::shared_ptr<CaptureContext> context;
  {
    MutexLock lock(mu_);
    hostPid = host_.pid;
    hostStart = host_.start;
    context = installed_->context;
    if (context) attribution = context->attribution();
  }

  if (ownerLookupTestHook) ownerLookupTestHook(key);
  ownerPath answered = ownerPath::none;
  auto owner = findSocketOwner(key.flow(), uid_, attribution.get(), &answered);
  if (answered == ownerPath::kernel) ownerLookupsKernel_.fetch_add(1, std::memory_order_relaxed);
  if (answered == ownerPath::proc) ownerLookupsProc_.fetch_add(1, std::memory_order_relaxed);
  if (!owner) {
    ownerFailures_.fetch_add(1, std::memory_order_relaxed);
    decided.verdict = flows_.unknownOwner(key, remembered.generation, mark);
    if (decided.verdict) return decided;
    // The unidentified socket may belong to a program that must never be
    // captured; routing anything now could break it, so routing stops.
    if (listsProtectedProgram(protection.get())) {
      if (context) failProtection(context, kTextIdentityUnavailable);
      decided.verdict = accept;
      return decided;
    }
    decided.verdict = drop;
    return decided;
  }

  auto fresh = std::make_shared<flowDecision>();
  fresh->owner = std::move(*owner);
  fresh->last = std::chrono::steady_clock::now();
  fresh->bypass = (fresh->owner.pid == hostPid && fresh->owner.startTime == hostStart) ||
                  protectedProgram(protection.get(), fresh->owner.executable) || synAck;
  ownerSandbox place;
  if (!fresh->bypass) {
    place = sandboxes_.lookup(fresh->owner, uid_);
    fresh->sandbox = place.app;
  }
  return flows_.remember(key, fresh, syn, remembered.generation, mark, place.hostPaths);
}

}  // namespace velnor
