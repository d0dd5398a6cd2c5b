// The capture engine of one desktop user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "apptraffic/engine_status.h"
#include "apptraffic/host_identity.h"
#include "apptraffic/result.h"

namespace velnor {

class Engine : public ControlEngine {
 public:
  Outcome Activate(const std::string& revision) override;
  Outcome Pause() override;
  Outcome Prepare(const Snapshot* snapshot) override;
  void SetHostPID(pid_t pid) override;
  EngineStatus Status() override;
  Outcome Stop() override;
  Outcome UpdateNodeProtection(const NodeProtectionSnapshot& protection) override;

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid);

  std::mutex operation_;
  std::mutex mu_;
  uint32_t uid_ = 0;
  HostIdentity host_;
  bool paused_ = true;
  std::string lastError_;
  std::string nft_;
  std::string ip_;
  std::string tableName_;
};

Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid);

}  // namespace velnor
