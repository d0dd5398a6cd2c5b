#include "apptraffic/engine_linux.h"

#include "apptraffic/tool_runner_linux.h"

namespace velnor {

namespace {
// Capture installation is not part of this build yet; these operations must
// not report success for work they cannot do.
Error unavailable() { return Error("capture engine operation unavailable"); }
}  // namespace

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid) {
  auto host = readHost(hostPid);
  if (!host || host->uid != uid) return Error("invalid capture host identity");
  auto nft = trustedTool("nft");
  if (!nft) return nft.error();
  auto ip = trustedTool("ip");
  if (!ip) return ip.error();
  auto engine = std::unique_ptr<Engine>(new Engine());
  engine->uid_ = uid;
  engine->host_ = *host;
  engine->nft_ = *nft;
  engine->ip_ = *ip;
  engine->tableName_ = "velnor_app_" + std::to_string(uid);
  return engine;
}

Outcome Engine::Activate(const std::string&) { return unavailable(); }

Outcome Engine::Pause() {
  std::lock_guard op(operation_);
  std::lock_guard lock(mu_);
  paused_ = true;
  return success();
}

Outcome Engine::Prepare(const Snapshot*) { return unavailable(); }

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

EngineStatus Engine::Status() {
  std::lock_guard lock(mu_);
  EngineStatus s = idleEngineStatus();
  s.paused = paused_;
  s.error = lastError_;
  return s;
}

Outcome Engine::Stop() {
  std::lock_guard op(operation_);
  std::lock_guard lock(mu_);
  // Nothing can be installed by this engine, so there is nothing to remove.
  paused_ = false;
  lastError_.clear();
  return success();
}

Outcome Engine::UpdateNodeProtection(const NodeProtectionSnapshot&) { return unavailable(); }

}  // namespace velnor
