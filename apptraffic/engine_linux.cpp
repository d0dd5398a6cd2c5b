#include "apptraffic/engine_linux.h"

#include "apptraffic/tool_runner_linux.h"

namespace velnor {

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid) {
  return NewEngine(hostPid, uid, newKernelCapture());
}

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture) {
  auto host = readHost(hostPid);
  if (!host || host->uid != uid) return Error("invalid capture host identity");
  auto nft = trustedTool("nft");
  if (!nft) return nft.error();
  auto ip = trustedTool("ip");
  if (!ip) return ip.error();
  std::unique_ptr<Engine> engine(new Engine());
  engine->capture_ = std::move(capture);
  engine->uid_ = uid;
  engine->host_ = *host;
  engine->nft_ = *nft;
  engine->ip_ = *ip;
  engine->tableName_ = captureTableName(uid);
  auto guard = engine->capture_->recoveryGuardPresent(*engine);
  if (!guard) return guard.error();
  engine->recovering_ = *guard;
  return engine;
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
  std::lock_guard lock(mu_);
  if (active_ && !paused_) return Error("capture must be paused before prepare");
  auto copy = copySnapshot(validated);
  if (!copy) return Error("invalid capture snapshot");
  pending_ = std::make_shared<const Snapshot>(std::move(*copy));
  return success();
}

Outcome Engine::Activate(const std::string& revision) {
  std::lock_guard op(operation_);
  bool wasActive = false;
  {
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->revision != revision) return Error("capture revision is not prepared");
    if (active_) {
      if (!paused_) return Error("capture is already active");
      if (!lastError_.empty()) return Error("capture engine failed; stop is required before restarting");
    }
    auto nodes = nodeProtection_.load();
    if (!nodes || nodes->revision != revision) return Error("node protection is not installed for capture revision");
    wasActive = active_;
  }
  if (!wasActive) {
    if (auto started = capture_->startCapture(*this); !started) {
      {
        std::lock_guard lock(mu_);
        paused_ = true;
        lastError_ = "capture setup failed";
        protectionReady_ = false;
        protectionError_ = "system protection preflight failed";
      }
      if (!capture_->cleanupRules(*this)) {
        std::lock_guard lock(mu_);
        active_ = true;
        protectionError_ = "capture removal could not be confirmed";
        return Error("capture setup and cleanup failed; capture remains blocked");
      }
      capture_->closeCapture(*this);
      std::lock_guard lock(mu_);
      active_ = false;
      return started;
    }
  }
  std::lock_guard lock(mu_);
  snapshot_ = pending_;
  revision_ = revision;
  active_ = true;
  paused_ = false;
  lastError_.clear();
  ++generation_;
  return success();
}

Outcome Engine::Pause() {
  std::lock_guard op(operation_);
  pauseFlows();
  return success();
}

void Engine::pauseFlows() {
  std::lock_guard lock(mu_);
  paused_ = true;
  ++generation_;
  // Running relays end now; their owners untrack them as they finish.
  closeTrackedLocked();
}

Outcome Engine::Stop() {
  std::lock_guard op(operation_);
  return stopLocked();
}

Outcome Engine::stopLocked() {
  capture_->cancel(*this);
  if (auto removed = capture_->cleanupRules(*this); !removed) {
    std::lock_guard lock(mu_);
    lastError_ = "capture cleanup incomplete";
    active_ = true;
    protectionReady_ = false;
    protectionError_ = "capture removal could not be confirmed";
    return removed;
  }
  {
    std::lock_guard lock(mu_);
    active_ = false;
    protectionReady_ = false;
  }
  pauseFlows();
  capture_->closeCapture(*this);
  {
    std::lock_guard lock(mu_);
    active_ = false;
  }
  if (auto guard = capture_->removeRecoveryGuard(*this); !guard) return guard;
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

Outcome Engine::UpdateNodeProtection(const NodeProtectionSnapshot& protection) {
  auto copy = copyNodeProtection(&protection);
  if (!copy) return copy.error();
  std::lock_guard op(operation_);
  bool active = false, paused = false;
  std::set<std::string> retired;
  {
    std::lock_guard lock(mu_);
    active = active_;
    paused = paused_;
    retired = retiredNodeRuntimes_;
  }
  auto installed = nodeProtection_.load();
  auto plan = planNodeProtectionUpdate(*copy, installed.get(), retired, active, paused, tableName_);
  if (!plan) return plan.error();
  if (!plan->nftScript.empty()) {
    if (!commandTimeout(std::chrono::seconds(1), nft_, plan->nftScript, {"-f", "-"}))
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
  s.captureReleased = !active_ && !recovering_;
  s.systemProtectionReady = protectionReady_;
  s.systemProtectionState = !protectionError_.empty() ? "failed" : protectionReady_ ? "ready" : "inactive";
  s.systemProtectionError = protectionError_;
  if (!protectionError_.empty()) s.systemProtectionReason = protectionFailureReason(protectionError_);
  s.active = active_ || recovering_;
  s.ready = active_ && !paused_ && lastError_.empty() && protectionReady_;
  s.paused = paused_;
  s.revision = revision_;
  s.error = lastError_;
  s.sessions = 0;
  s.dropped = dropped_.load();
  s.ownerFailures = ownerFailures_.load();
  s.entries = entries_;
  if (auto nodes = nodeProtection_.load()) {
    s.nodeProtectionRuntime = nodes->runtimeId;
    s.nodeProtectionSequence = nodes->sequence;
    s.nodeProtectionEndpoints = static_cast<int64_t>(nodes->endpointRanges());
  }
  return s;
}

}  // namespace velnor
