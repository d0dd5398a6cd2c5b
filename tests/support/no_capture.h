// Capture backends that install nothing in the kernel, for tests and
// benchmarks that drive the engine's packet step and watchers directly.
#pragma once

#include <memory>
#include <utility>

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

// Reports to `engine` what an installation reports: the protection record
// (when given), the installed record with `context` and `captureMark`, and
// protection in force. The engine is then installing and paused, as the
// kernel backend leaves it before activation completes. Returns the record.
inline installedCapture reportInstalled(Engine& engine, std::shared_ptr<CaptureContext> context,
                                        uint32_t captureMark,
                                        std::shared_ptr<const systemProtection> protection = nullptr) {
  if (protection) engine.startProtection(*protection);
  installedCapture record = *engine.installed();
  record.context = std::move(context);
  record.captureMark = captureMark;
  engine.installing(record);
  engine.protectionInForce();
  return record;
}

// Installs nothing in the kernel, but activation installs as a capture
// would: with this context, capture mark and protection record.
class ContextCapture : public NoCapture {
 public:
  ContextCapture(std::shared_ptr<CaptureContext> context, uint32_t captureMark,
                 std::shared_ptr<const systemProtection> protection = nullptr)
      : context_(std::move(context)), captureMark_(captureMark), protection_(std::move(protection)) {}

  captureStart startCapture(Engine& engine, const installedCapture&) override {
    return {reportInstalled(engine, context_, captureMark_, protection_), success()};
  }

 private:
  std::shared_ptr<CaptureContext> context_;
  uint32_t captureMark_;
  std::shared_ptr<const systemProtection> protection_;
};

}  // namespace velnor::test
