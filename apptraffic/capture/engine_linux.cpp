#include "apptraffic/capture/engine_linux.h"

#include <linux/netfilter.h>

#include <algorithm>

#include "apptraffic/decision/flow_eviction.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/owner_recheck_linux.h"
#include "apptraffic/protection/system_runtime_linux.h"
#include "apptraffic/capture/tool_runner_linux.h"

namespace velnor {

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid) {
  return NewEngine(hostPid, uid, newKernelCapture());
}

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture) {
  auto host = readHost(hostPid);
  if (!host || host->uid != uid) return Error("invalid capture host identity");
  auto tools = trustedCaptureTools(uid);
  if (!tools) return tools.error();
  std::unique_ptr<Engine> engine(new Engine());
  engine->capture_ = std::move(capture);
  engine->uid_ = uid;
  engine->host_ = *host;
  engine->tools_ = std::move(*tools);
  auto guard = engine->capture_->recoveryGuardPresent(engine->tools_);
  if (!guard) return guard.error();
  engine->recovering_ = *guard;
  return engine;
}

Result<captureTools> trustedCaptureTools(uint32_t uid) {
  auto nft = NftRunner::open();
  if (!nft) return nft.error();
  auto ip = trustedTool("ip");
  if (!ip) return ip.error();
  return captureTools{uid, std::move(*nft), std::move(*ip), captureTableName(uid)};
}

Result<std::string> Engine::commandTimeout(std::chrono::milliseconds limit, const std::string& tool,
                                           std::string_view input, const std::vector<std::string>& args) const {
  return velnor::commandTimeout(limit, tool, input, args);
}

uint64_t Engine::generation() const {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (holdsCapture() && !paused_) return Error("capture must be paused before prepare");
  auto copy = copySnapshot(validated);
  if (!copy) return Error("invalid capture snapshot");
  copy->index = std::make_shared<const routingIndex>(buildRoutingIndex(*copy, flatpakRoots));
  sandboxes_.setFlatpakRoots(std::move(flatpakRoots));
  pending_ = std::make_shared<const Snapshot>(std::move(*copy));
  return success();
}

Outcome Engine::Activate(const std::string& revision) {
  std::lock_guard op(operation_);
  bool wasActive = false;
  {
    std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
      installed_ = std::make_shared<const installedCapture>(std::move(started.installed));
    }
    if (!started.outcome) {
      {
        std::lock_guard lock(mu_);
        paused_ = true;
        lastError_ = "capture setup failed";
        protectionReady_ = false;
        protectionError_ = "system protection preflight failed";
      }
      if (!cleanupInstalled()) {
        std::lock_guard lock(mu_);
        state_ = CaptureState::blocked;
        protectionError_ = "capture removal could not be confirmed";
        return Error("capture setup and cleanup failed; capture remains blocked");
      }
      closeInstalled();
      std::lock_guard lock(mu_);
      state_ = CaptureState::released;
      return started.outcome;
    }
  }
  std::vector<std::shared_ptr<relaySession>> sessions;
  {
    std::lock_guard lock(mu_);
    snapshot_ = pending_;
    revision_ = revision;
    state_ = CaptureState::installed;
    paused_ = false;
    lastError_.clear();
    ++generation_;
    sessions = forgetRoutedFlowsLocked();
  }
  for (auto& session : sessions) session->close();
  return success();
}

Outcome Engine::Pause() {
  std::lock_guard op(operation_);
  pauseFlows();
  return success();
}

void Engine::pauseFlows() {
  std::vector<std::shared_ptr<relaySession>> sessions;
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    ++generation_;
    sessions = forgetRoutedFlowsLocked();
    for (auto& [key, session] : udp_) sessions.push_back(session);
    udp_.clear();
    // Relay connections that belong to no session (UDP associations) end
    // here; the sessions' own close untracks theirs again, harmlessly.
    closeTrackedLocked();
  }
  for (auto& session : sessions) session->close();
}

std::vector<std::shared_ptr<relaySession>> Engine::forgetRoutedFlowsLocked() {
  std::vector<std::shared_ptr<relaySession>> sessions;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->second->bypassing()) {
      ++it;
      continue;
    }
    if (it->second->tcp) sessions.push_back(std::move(it->second->tcp));
    it = flows_.erase(it);
  }
  return sessions;
}

Outcome Engine::Stop() {
  std::lock_guard op(operation_);
  return stopLocked();
}

Outcome Engine::stopLocked() {
  capture_->cancel(*installed());
  if (auto removed = cleanupInstalled(); !removed) {
    std::lock_guard lock(mu_);
    lastError_ = "capture cleanup incomplete";
    state_ = CaptureState::blocked;
    protectionReady_ = false;
    protectionError_ = "capture removal could not be confirmed";
    return removed;
  }
  {
    std::lock_guard lock(mu_);
    state_ = CaptureState::released;
    protectionReady_ = false;
  }
  pauseFlows();
  closeInstalled();
  {
    std::lock_guard lock(mu_);
    state_ = CaptureState::released;
  }
  if (auto guard = capture_->removeRecoveryGuard(tools_); !guard) return guard;
  std::lock_guard lock(mu_);
  recovering_ = false;
  paused_ = false;
  revision_.clear();
  lastError_.clear();
  pending_.reset();
  snapshot_.reset();
  protectionReady_ = false;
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
  std::lock_guard lock(mu_);
  return installed_;
}

void Engine::startProtection(systemProtection discovered) {
  protection_.store(std::make_shared<const systemProtection>(std::move(discovered)));
  protectionFailed_.store(false);
  std::lock_guard lock(mu_);
  protectionError_.clear();
  protectionReady_ = false;
}

void Engine::installing(const installedCapture& installed) {
  auto record = std::make_shared<const installedCapture>(installed);
  std::lock_guard lock(mu_);
  installed_ = std::move(record);
  state_ = CaptureState::installing;
  paused_ = true;
}

void Engine::protectionInForce() {
  std::lock_guard lock(mu_);
  recovering_ = false;
  protectionReady_ = true;
}

void Engine::captureClosed() {
  std::vector<std::shared_ptr<relaySession>> sessions;
  {
    std::lock_guard lock(mu_);
    state_ = CaptureState::released;
    for (auto& [key, decision] : flows_) {
      if (decision->tcp) sessions.push_back(std::move(decision->tcp));
    }
    flows_.clear();
    ended_.clear();
    for (auto& [key, session] : udp_) sessions.push_back(std::move(session));
    udp_.clear();
  }
  for (auto& session : sessions) session->close();
}

void Engine::SetHostPID(pid_t pid) {
  auto host = readHost(pid);
  std::lock_guard lock(mu_);
  if (!host || host->uid != uid_) {
    paused_ = true;
    lastError_ = "capture host identity unavailable";
    return;
  }
  host_ = *host;
}

Outcome Engine::UpdateNodeProtection(const nodeProtectionSnapshot& protection) {
  auto copy = copyNodeProtection(&protection);
  if (!copy) return copy.error();
  std::lock_guard op(operation_);
  bool active = false, paused = false;
  std::set<std::string> retired;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  nodeProtection_.store(plan->install);
  if (!plan->retire.empty()) retiredNodeRuntimes_.insert(plan->retire);
  return success();
}

EngineStatus Engine::Status() {
  std::lock_guard lock(mu_);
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
  int64_t sessions = static_cast<int64_t>(udp_.size());
  for (const auto& [key, decision] : flows_) sessions += decision->tcp ? 1 : 0;
  s.sessions = sessions;
  s.dropped = dropped_.load();
  s.ownerFailures = ownerFailures_.load();
  s.evictedFlows = evictedFlows_.load();
  s.droppedNewFlows = droppedNewFlows_.load();
  s.passedNewFlows = passedNewFlows_.load();
  s.ownerAttribution = installed_->context && installed_->context->attribution() ? "kernel" : "proc";
  s.ownerLookupsKernel = ownerLookupsKernel_.load();
  s.ownerLookupsProc = ownerLookupsProc_.load();
  s.descriptorShortages = descriptorShortages_.load();
  s.entries = entries_;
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

constexpr size_t kMaxFlows = 8192;
constexpr size_t kMaxUnknownEvents = 4096;
constexpr auto kUnknownEventInterval = std::chrono::seconds(60);
constexpr size_t kMaxEntries = 50;
constexpr size_t kMaxNodeTag = 4096;
constexpr std::string_view kTextUnverifiedOwner = "无法核验 socket 身份，无法安全转发";
constexpr std::string_view kReasonForwardingFailed = "forwarding_failed";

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

int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  std::vector<std::thread> stops;
  {
    std::lock_guard lock(stopsMu_);
    stops.swap(protectionStops_);
  }
  for (auto& stop : stops) {
    if (stop.joinable()) stop.join();
  }
}

std::shared_ptr<CaptureContext> Engine::context() const {
  std::lock_guard lock(mu_);
  return installed_->context;
}

QueueVerdict Engine::decide(std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
  BusyStamp busy(packetBusy_);
  const QueueVerdict accept{NF_ACCEPT, mark};
  auto drop = [this, mark] {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return QueueVerdict{NF_DROP, mark};
  };

  auto parsed = parsePacket(packet);
  if (!parsed) return drop();
  const FlowKey& key = parsed->key;
  const bool tcp = key.protocol == kProtocolTCP;
  const uint8_t handshake = parsed->tcpFlags & (kTcpSyn | kTcpAck);
  const bool syn = tcp && handshake == kTcpSyn;
  const bool synAck = tcp && handshake == (kTcpSyn | kTcpAck);

  if (alwaysOpen(key)) return accept;
  {
    auto nodes = nodeProtection_.load();
    if (permits(nodes.get(), addressBytes(key.destination), key.destinationPort, key.protocol)) return accept;
  }
  if (uidPresent && uid != uid_) return drop();
  // Protection has failed: routing is being taken down and every new flow
  // leaves directly once the lease lapses. Packets still queued (a backlog
  // after the helper was frozen) pass the same way at once, rather than each
  // waiting for an owner lookup that would hold the removal back for minutes.
  if (protectionFailed_.load(std::memory_order_relaxed)) return accept;

  const auto protection = protection_.load();
  std::shared_ptr<flowDecision> remembered;
  std::shared_ptr<const ownerRecheck> recheck;
  bool hasSession = false;
  pid_t hostPid = 0;
  std::string hostStart;
  std::shared_ptr<const kernelAttribution> attribution;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) {
      remembered = it->second;
      hasSession = remembered->tcp != nullptr;
      if (!hasSession) recheck = remembered->recheck;
    }
    // A TCP flow that ended lately: its last packets go where it went, and
    // only a new connection on the tuple is decided afresh.
    if (syn) {
      ended_.reopened(key);
    } else if (tcp && !remembered) {
      if (auto route = ended_.find(key, std::chrono::steady_clock::now())) return endedVerdictLocked(*route, mark);
      // A packet without a socket owner's uid that opens nothing comes from
      // a socket no process holds any more (closed, or the kernel answering
      // for one), of this user or of any other: no lookup can find its
      // owner. It goes the fallback's way, unrecorded; a captured flow can
      // only be taken over from its first packet, so nothing else passes.
      if (!uidPresent && !(parsed->tcpFlags & kTcpSyn)) {
        if (snapshot_ && holdsCapture() && !paused_ && Match(*snapshot_, "").bypass) return accept;
        return drop();
      }
    }
    generation = generation_;
    // The host and the kernel's record are only needed when a new decision
    // may be made.
    if (!remembered || syn || !hasSession) {
      hostPid = host_.pid;
      hostStart = host_.start;
      if (installed_->context) attribution = installed_->context->attribution();
    }
  }

  std::shared_ptr<flowDecision> inForce;
  // A captured TCP flow with its relay session is trusted as it is; others
  // are checked against their owner on every packet. A SYN starts afresh.
  if (remembered && !syn &&
      (hasSession ||
       (recheck ? recheck->valid(remembered->owner, queueReceiveBatch()) : remembered->owner.valid())))
    inForce = remembered;
  // A TCP flow whose owner no longer holds its socket has ended: what still
  // comes (the last ACK, FIN or RST of a closed or orphaned socket) belongs
  // to no program, and deciding it again would find nobody. An owner that
  // still holds the socket but failed the check (it ran another program) is
  // decided again.
  if (remembered && !inForce && !syn && tcp && !remembered->owner.socketValid()) {
    const endedRoute route = remembered->bypassing()      ? endedRoute::direct
                             : remembered->route.blocked ? endedRoute::drop
                                                         : endedRoute::capture;
    std::lock_guard lock(mu_);
    if (auto it = flows_.find(key); it != flows_.end() && it->second == remembered) {
      flows_.erase(it);
      ended_.ended(key, route, std::chrono::steady_clock::now());
    }
    return endedVerdictLocked(route, mark);
  }

  if (!inForce) {
    if (permits(protection.get(), key.destination, key.protocol, key.sourcePort, key.destinationPort)) return accept;

    if (ownerLookupTestHook) ownerLookupTestHook(key);
    ownerPath answered = ownerPath::none;
    auto owner = findSocketOwner(key.flow(), uid_, attribution.get(), &answered);
    if (answered == ownerPath::kernel) ownerLookupsKernel_.fetch_add(1, std::memory_order_relaxed);
    if (answered == ownerPath::proc) ownerLookupsProc_.fetch_add(1, std::memory_order_relaxed);
    if (!owner) {
      ownerFailures_.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<CaptureContext> context;
      {
        std::lock_guard lock(mu_);
        context = installed_->context;
        if (snapshot_ && holdsCapture() && !paused_ && generation_ == generation) {
          flowDecision unknown;
          unknown.route = Match(*snapshot_, "");
          unknown.last = std::chrono::steady_clock::now();
          auto seen = unknownEvents_.find(key);
          if (seen == unknownEvents_.end() || unknown.last - seen->second >= kUnknownEventInterval) {
            if (unknownEvents_.size() >= kMaxUnknownEvents) {
              std::erase_if(unknownEvents_,
                            [&](const auto& e) { return unknown.last - e.second >= kUnknownEventInterval; });
              if (unknownEvents_.size() >= kMaxUnknownEvents) unknownEvents_.clear();
            }
            unknownEvents_[key] = unknown.last;
            recordDecisionLocked(unknown, *snapshot_, key);
          }
          if (unknown.route.bypass) return accept;
          if (unknown.route.blocked) return drop();
          if (!unknown.diagnosticID.empty()) {
            for (auto& entry : entries_) {
              if (entry.eventId != unknown.diagnosticID) continue;
              entry.error = std::string(kTextUnverifiedOwner);
              entry.decisionReason = std::string(kReasonForwardingFailed);
            }
          }
        }
      }
      // The unidentified socket may belong to a program that must never be
      // captured; routing anything now could break it, so routing stops.
      if (listsProtectedProgram(protection.get())) {
        if (context) failProtection(context, kTextIdentityUnavailable);
        return accept;
      }
      return drop();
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

    std::shared_ptr<relaySession> oldTcp;
    std::shared_ptr<udpRelaySession> oldUdp;
    bool full = false;
    // Evicted decisions are released after the lock (they may hold a
    // process directory open).
    std::vector<std::shared_ptr<flowDecision>> evicted;
    {
      std::lock_guard lock(mu_);
      if (!fresh->bypass) {
        if (paused_ || !holdsCapture() || !snapshot_ || generation_ != generation) return drop();
        fresh->route = Match(*snapshot_, ownerPlace{fresh->owner.executable, place.hostPaths,
                                                    fresh->sandbox ? &*fresh->sandbox : nullptr});
        // A captured TCP flow can only be taken over from its first packet.
        if (!fresh->route.bypass && tcp && !syn) return drop();
      }
      auto it = flows_.find(key);
      if (it == flows_.end() && flows_.size() >= kMaxFlows) {
        // Room is made by forgetting the bypassing flows used least lately;
        // their packets are only decided again. Captured flows are kept.
        for (const FlowKey& old : leastRecentlyUsedBypassing(flows_, kFlowEvictionBatch)) {
          auto victim = flows_.find(old);
          evicted.push_back(std::move(victim->second));
          flows_.erase(victim);
        }
        evictedFlows_.fetch_add(evicted.size(), std::memory_order_relaxed);
        it = flows_.end();
        full = flows_.size() >= kMaxFlows;
      }
      if (full) {
        // Nothing can be forgotten: this flow is decided, not remembered.
      } else if (it == flows_.end() || it->second->owner != fresh->owner || it->second->route != fresh->route ||
                 it->second->bypass != fresh->bypass) {
        if (it != flows_.end()) oldTcp = std::move(it->second->tcp);
        if (auto u = udp_.find(key); u != udp_.end()) {
          oldUdp = std::move(u->second);
          udp_.erase(u);
        }
        if (!fresh->bypass) recordDecisionLocked(*fresh, *snapshot_, key);
        flows_.insert_or_assign(key, fresh);
        inForce = fresh;
      } else {
        inForce = it->second;
      }
    }
    evicted.clear();
    // A table full of flows that must be remembered never ends routing: a
    // new captured flow is dropped (the program retries), a new bypassing
    // one passes as decided.
    if (full) {
      if (!fresh->bypassing()) {
        droppedNewFlows_.fetch_add(1, std::memory_order_relaxed);
        return drop();
      }
      passedNewFlows_.fetch_add(1, std::memory_order_relaxed);
      return accept;
    }
    if (oldTcp) oldTcp->close();
    if (oldUdp) oldUdp->close();
    // Flows whose later packets re-check their owner (all but captured TCP
    // flows, which get a relay session) hold the owner's process for it.
    if (inForce == fresh && (fresh->bypassing() || !tcp)) {
      if (auto held = ownerRecheck::open(fresh->owner)) {
        std::lock_guard lock(mu_);
        fresh->recheck = std::move(held);
      }
    }
  }

  std::lock_guard lock(mu_);
  inForce->last = std::chrono::steady_clock::now();
  if (inForce->bypassing()) return accept;
  if (holdsCapture() && !paused_ && generation_ == generation && !inForce->route.blocked)
    return QueueVerdict{NF_ACCEPT, installed_->captureMark};
  return drop();
}

QueueVerdict Engine::endedVerdictLocked(endedRoute route, uint32_t mark) {
  switch (route) {
    case endedRoute::direct:
      return QueueVerdict{NF_ACCEPT, mark};
    case endedRoute::capture:
      // Only while routing: a paused or stopping capture drops what it
      // would have captured.
      if (holdsCapture() && !paused_) return QueueVerdict{NF_ACCEPT, installed_->captureMark};
      break;
    case endedRoute::drop:
      break;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return QueueVerdict{NF_DROP, mark};
}

void Engine::recordDecisionLocked(flowDecision& decision, const Snapshot& snapshot, const FlowKey& key) {
  ++nextEvent_;
  decision.diagnosticID = snapshot.revision + "." + std::to_string(nextEvent_);

  DiagnosticEntry entry;
  entry.eventId = decision.diagnosticID;
  entry.timestampMs = nowUnixMillis();
  entry.revision = snapshot.revision;
  entry.protocol = key.protocol == kProtocolUDP ? "udp" : "tcp";
  for (const Rule& rule : snapshot.rules) {
    if (rule.id != decision.route.ruleId || rule.action != "node") continue;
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
    std::vector<DiagnosticEntry> kept(std::make_move_iterator(entries_.end() - kMaxEntries),
                                      std::make_move_iterator(entries_.end()));
    entries_ = std::move(kept);
  }
}

void Engine::recordDiagnosticError(const std::string& eventId, const std::string& text) {
  if (eventId.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& entry : entries_) {
    if (entry.eventId != eventId) continue;
    entry.error = text;
    if (!text.empty()) entry.decisionReason = std::string(kReasonForwardingFailed);
    return;
  }
}

}  // namespace velnor
