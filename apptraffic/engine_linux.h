// The capture engine of one desktop user: the snapshot in force, the
// installed capture, node and system protection, and the state machine the
// control server drives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "apptraffic/capture_context.h"
#include "apptraffic/capture_table.h"
#include "apptraffic/config.h"
#include "apptraffic/engine_status.h"
#include "apptraffic/host_identity.h"
#include "apptraffic/node_protection.h"
#include "apptraffic/result.h"
#include "apptraffic/system_protection.h"

namespace velnor {

class Engine;
class RelayConnection;
class RelayRuntime;

// Installs and removes capture in the kernel for an engine: the table, the
// policy routing, the queue, the relays and the capture's tasks, and the
// recovery guard a crashed helper leaves behind.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Ends the installed capture's tasks (first step of a stop).
  virtual void cancel(Engine& engine) = 0;
  virtual Outcome startCapture(Engine& engine) = 0;
  // Removes everything installed for the user and verifies that none is left.
  virtual Outcome cleanupRules(Engine& engine) = 0;
  // Closes the queue, listeners and UDP sockets and cancels the tasks.
  virtual void closeCapture(Engine& engine) = 0;
  virtual Result<bool> recoveryGuardPresent(Engine& engine) = 0;
  // Removes the recovery guard table and the recovery marker.
  virtual Outcome removeRecoveryGuard(Engine& engine) = 0;
};

// The kernel-facing backend of this build.
std::unique_ptr<CaptureBackend> newKernelCapture();

class Engine : public ControlEngine {
 public:
  Outcome Activate(const std::string& revision) override;
  Outcome Pause() override;
  Outcome Prepare(const Snapshot* snapshot) override;
  void SetHostPID(pid_t pid) override;
  EngineStatus Status() override;
  Outcome Stop() override;
  Outcome UpdateNodeProtection(const NodeProtectionSnapshot& protection) override;

  // Runs a resolved system tool under a time limit (see tool_runner_linux.h).
  Result<std::string> commandTimeout(std::chrono::milliseconds limit, const std::string& tool, std::string_view input,
                                     const std::vector<std::string>& args) const;

  uint32_t uid() const { return uid_; }
  const std::string& tableName() const { return tableName_; }
  const std::string& nft() const { return nft_; }
  const std::string& ip() const { return ip_; }
  std::shared_ptr<const NodeProtectionSnapshot> nodeProtection() const { return nodeProtection_.load(); }
  std::shared_ptr<const systemProtection> protection() const { return protection_.load(); }
  uint64_t generation() const;

  // ---- Relays (relay_linux.cpp) ----------------------------------------
  // Adds a relay connection to the tracked set if capture is active, not
  // paused, `generation` is current and fewer than 3072 are tracked;
  // otherwise closes it (under mu_) and returns false.
  bool track(const std::shared_ptr<RelayConnection>& connection, uint64_t generation);
  // Closes the connection, then removes it from the tracked set. Nothing for
  // a null connection; safe on one never tracked or already untracked.
  void untrack(const std::shared_ptr<RelayConnection>& connection);
  // Opens the transparent TCP and UDP listeners (IPv4, then IPv6) on the
  // capture's relay runtime and starts their tasks.
  Outcome openRelays();
  // Closes the listeners and every tracked connection and ends the relay
  // runtime; the capture's context is cancelled before.
  void closeRelays();
  size_t trackedConnections() const;
  // The relay runtime of the installed capture; null when none runs.
  std::shared_ptr<RelayRuntime> relayRuntime() const;
  // ---- end of relays ----------------------------------------------------

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(pid_t, uint32_t, std::unique_ptr<CaptureBackend>);
  friend class KernelCapture;

  Engine() = default;
  void pauseFlows();
  Outcome stopLocked();

  std::unique_ptr<CaptureBackend> capture_;

  std::mutex operation_;  // serialises Activate, Pause, Stop and UpdateNodeProtection
  mutable std::mutex mu_;  // guards the fields below that are not atomic

  uint32_t uid_ = 0;
  HostIdentity host_;
  std::shared_ptr<const Snapshot> pending_;
  std::shared_ptr<const Snapshot> snapshot_;
  bool active_ = false;
  bool paused_ = true;
  bool recovering_ = false;
  std::string revision_;
  std::string lastError_;
  uint64_t generation_ = 0;
  std::string tableName_;
  std::string nft_;
  std::string ip_;
  std::vector<DiagnosticEntry> entries_;
  std::set<std::string> retiredNodeRuntimes_;
  bool protectionReady_ = false;
  std::string protectionError_;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> ownerFailures_{0};
  std::atomic<std::shared_ptr<const systemProtection>> protection_;
  std::atomic<std::shared_ptr<const NodeProtectionSnapshot>> nodeProtection_;
  std::atomic<bool> protectionFailed_{false};
  std::atomic<int64_t> packetBusy_{0};
  std::atomic<int64_t> discoveryBusy_{0};

  // The installed capture (capture_linux.h), written under operation_; the
  // marks are read by the packet step under mu_.
  uint32_t captureMark_ = 0;
  uint32_t bypassMark_ = 0;
  int64_t routeTable_ = 0;
  int64_t priority_ = 0;
  uint16_t tcpPort_ = 0;
  uint16_t udpPort_ = 0;
  CaptureJournal journal_;  // what cleanup removes when no table names it
  std::shared_ptr<CaptureContext> context_;  // under mu_

  // ---- Relays (relay_linux.cpp) ----------------------------------------
  friend class Relays;
  void closeTrackedLocked();
  std::unordered_set<std::shared_ptr<RelayConnection>> connections_;  // under mu_
  // The listeners, UDP listener sockets and io threads of the installed
  // capture; written under operation_.
  std::shared_ptr<RelayRuntime> relays_;
  // ---- end of relays ----------------------------------------------------
  // Last, so that it is destroyed first: the receive task has ended before
  // any field its handler reads goes away.
  std::unique_ptr<CaptureQueue> queue_;
};

// Creates the engine for desktop user `uid` served for the host process
// `hostPid`, with the kernel backend or the given one.
Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid);
Result<std::unique_ptr<Engine>> NewEngine(pid_t hostPid, uint32_t uid, std::unique_ptr<CaptureBackend> capture);

}  // namespace velnor
