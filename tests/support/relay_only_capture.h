// A capture backend that opens and closes only the relays, for tests and
// benchmarks that build the table, queue and routing themselves or not at all.
#pragma once

#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/relay/relay_linux.h"

namespace velnor::test {

struct RelayOnlyCapture : CaptureBackend {
  void cancel(const installedCapture&) override {}
  captureStart startCapture(Engine& engine, const installedCapture& previous) override {
    captureStart started{previous, success()};
    started.outcome = engine.openRelays(started.installed);
    return started;
  }
  Outcome cleanupRules(const captureTools&, const captureJournal&) override { return success(); }
  void closeCapture(Engine& engine, const installedCapture& installed) override { engine.closeRelays(installed); }
  Result<bool> recoveryGuardPresent(const captureTools&) override { return false; }
  Outcome removeRecoveryGuard(const captureTools&) override { return success(); }
};

}  // namespace velnor::test
