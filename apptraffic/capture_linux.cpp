#include "apptraffic/engine_linux.h"

namespace velnor {

// Kernel capture of this build. Installation is not available yet, so
// nothing is ever installed and there is nothing to remove.
class KernelCapture : public CaptureBackend {
 public:
  void cancel(Engine&) override {}
  Outcome startCapture(Engine&) override { return Error("capture installation unavailable"); }
  Outcome cleanupRules(Engine&) override { return success(); }
  void closeCapture(Engine&) override {}
  Result<bool> recoveryGuardPresent(Engine&) override { return false; }
  Outcome removeRecoveryGuard(Engine&) override { return success(); }
};

std::unique_ptr<CaptureBackend> newKernelCapture() { return std::make_unique<KernelCapture>(); }

}  // namespace velnor
