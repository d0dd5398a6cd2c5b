// Installing capture in the kernel for one desktop user: the capture table
// with its ownership journal, the policy rules and local routes that steer
// captured packets to the relays, the netfilter queue and the capture's tasks;
// and (recovery_linux.cpp) removing all of it again with verification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "apptraffic/capture/capture_table.h"
#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/decision/nfqueue_linux.h"

namespace velnor {

// Fills the buffer from the system's cryptographically secure source.
using RandomSource = std::function<Outcome(std::span<uint8_t>)>;
Outcome secureRandom(std::span<uint8_t> out);

inline constexpr std::string_view kTextPreflight = "system protection preflight: ";

class KernelCapture : public CaptureBackend {
 public:
  explicit KernelCapture(RandomSource random = secureRandom) : random_(std::move(random)) {}

  // Triggers the installed capture's cancellation context.
  void cancel(const installedCapture& installed) override;
  // Installs capture; on failure the record names what it installed, for
  // cleanupRules and closeCapture.
  captureStart startCapture(Engine& engine, const installedCapture& previous) override;
  // Removes the user's table, policy rules and local routes (found through
  // the table's journal, or the journal in memory when no table reached the
  // kernel) and verifies that none is left. Refuses while the helper named
  // by the journal is still running.
  Outcome cleanupRules(const captureTools& tools, const captureJournal& remembered) override;
  // Cancels the tasks and closes the queue and the relays; run after the
  // kernel objects are gone.
  void closeCapture(Engine& engine, const installedCapture& installed) override;
  Result<bool> recoveryGuardPresent(const captureTools& tools) override;
  // Deletes the user's recovery guard table if present, then the marker.
  Outcome removeRecoveryGuard(const captureTools& tools) override;

  // The journal of the user's capture table: none without a table; an
  // error for a table that is not this user's or a listing that is not
  // what nft prints.
  static Result<std::optional<captureJournal>> readJournal(const captureTools& tools);
  // The quoted comment of table `name` from nft's text listing.
  static Result<std::string> tableCommentText(const captureTools& tools, const std::string& name);
  // Whether the user's recovery guard table is present; an error when a
  // table of that name carries another comment.
  static Result<bool> readRecoveryGuard(const captureTools& tools);
  // What cleanupRules does, for the journal in memory `remembered` (all
  // zero when none), which is cleared once the removal is confirmed.
  static Outcome removeCapture(const captureTools& tools, captureJournal& remembered);
  // Deletes the user's recovery guard table if present, then the marker.
  static Outcome removeGuard(const captureTools& tools);

  // The journal in memory: set when an installation built it, cleared by a
  // confirmed cleanup.
  static captureJournal journal(const Engine& engine) { return engine.installed()->journal; }

 private:
  // Installs capture into `record` (a copy of the engine's record before).
  Outcome install(Engine& engine, installedCapture& record);
  static void queueFailed(Engine& engine, const std::shared_ptr<CaptureContext>& context, const Error& error);
  static void startCaptureTasks(Engine& engine, const std::shared_ptr<CaptureContext>& context);

  RandomSource random_;
};

}  // namespace velnor
