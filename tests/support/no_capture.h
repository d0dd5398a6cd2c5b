// A capture backend that installs nothing, for tests and benchmarks that
// drive the engine's packet step directly.
#pragma once

#include "apptraffic/capture/engine_linux.h"

namespace velnor::test {

struct NoCapture : CaptureBackend {
  void cancel(const installedCapture&) override {}
  captureStart startCapture(Engine&, const installedCapture& previous) override { return {previous, success()}; }
  Outcome cleanupRules(const captureTools&, const captureJournal&) override { return success(); }
  void closeCapture(Engine&, const installedCapture&) override {}
  Result<bool> recoveryGuardPresent(const captureTools&) override { return false; }
  Outcome removeRecoveryGuard(const captureTools&) override { return success(); }
};

}  // namespace velnor::test
