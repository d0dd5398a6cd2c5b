// The status record every control response carries, and the operations the
// control server needs of the capture engine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "apptraffic/base/result.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

struct DiagnosticEntry {
  std::string eventId;
  int64_t timestampMs = 0;
  std::string revision;
  std::string protocol;
  std::string nodeTag;  // omitted when empty
  std::string error;    // omitted when empty
  std::string ruleId;
  std::string application;
  std::string action;
  std::string destination;
  int64_t pid = 0;          // omitted when 0
  uint16_t sourcePort = 0;  // omitted when 0
  std::string identityFailure;  // omitted when empty
  std::string decisionReason;   // omitted when empty
  // A sandboxed owner: "flatpak" or "snap", and its app (the Flatpak id, or
  // "<snap>.<app>"); omitted when empty.
  std::string sandbox;
  std::string appId;

  Json toJson() const;
};

struct EngineStatus {
  bool captureReleased = false;
  int64_t systemProtectionVersion = 0;
  bool systemProtectionReady = false;
  std::string systemProtectionState;
  std::string systemProtectionError;   // omitted when empty
  std::string systemProtectionReason;  // omitted when empty
  std::string systemProtectionBuild;
  int64_t diagnosticsVersion = 0;
  int64_t routingPolicyVersion = 0;
  std::string routingPolicyBuild;
  bool active = false;
  bool ready = false;
  bool paused = false;
  std::string revision;
  std::string error;  // omitted when empty
  int64_t sessions = 0;
  uint64_t dropped = 0;
  uint64_t ownerFailures = 0;
  // A full decision table: decisions of bypassing flows forgotten to make
  // room, and new flows dropped (captured) or let through (bypassing) while
  // nothing could be forgotten.
  uint64_t evictedFlows = 0;
  uint64_t droppedNewFlows = 0;
  uint64_t passedNewFlows = 0;
  // "kernel" while the kernel records which process made each flow, "proc"
  // when owners are found by walking /proc alone.
  std::string ownerAttribution = "proc";
  uint64_t ownerLookupsKernel = 0;  // owners the kernel's record named
  uint64_t ownerLookupsProc = 0;    // owners the /proc walk found
  // Accepts of the relays that failed for want of descriptors and waited.
  uint64_t descriptorShortages = 0;
  std::vector<DiagnosticEntry> entries;
  std::string nodeProtectionRuntime;
  uint64_t nodeProtectionSequence = 0;
  int64_t nodeProtectionEndpoints = 0;
  // How nft text reaches the kernel: "library" (in process) or "program"
  // (the nft program, where the library could not be used); omitted when
  // empty.
  std::string nftRunner;

  // A JSON object with every key; integers stay exact.
  Json toJson() const;
};

// The status of an engine that was just created: nothing installed, paused,
// constant version members filled in.
EngineStatus idleEngineStatus();

struct nodeProtectionSnapshot;
struct Snapshot;

// What the control server drives. Implemented by the capture engine; all
// calls are made with the control server's mutex held.
class controlEngine {
 public:
  virtual ~controlEngine() = default;
  virtual Outcome Activate(const std::string& revision) = 0;
  virtual Outcome Pause() = 0;
  virtual Outcome Prepare(const Snapshot* snapshot) = 0;
  virtual void SetHostPID(pid_t pid) = 0;
  virtual EngineStatus Status() = 0;
  virtual Outcome Stop() = 0;
  virtual Outcome UpdateNodeProtection(const nodeProtectionSnapshot& protection) = 0;
};

}  // namespace velnor
