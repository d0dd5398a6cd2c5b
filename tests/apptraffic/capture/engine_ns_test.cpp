// The engine's state machine, driven with a scripted capture backend so every
// installation and removal outcome can be chosen; node protection updates run
// the real nft against a table in this test's private network namespace.
#include "apptraffic/capture/engine_linux.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "apptraffic/base/tool_runner_linux.h"
#include "tests/support/hex.h"

namespace velnor {
namespace {

using test::hex;

const std::string kRev1 = hex(0xa1, 64);
const std::string kRev2 = hex(0xa2, 64);
const std::string kRuntime1 = hex(0x51, 32);
const std::string kRuntime2 = hex(0x52, 32);

struct ScriptedCapture : CaptureBackend {
  int starts = 0, cleanups = 0, closes = 0, cancels = 0, guardRemovals = 0;
  Outcome startResult = success();
  Outcome cleanupResult = success();
  bool guard = false;

  void cancel(const installedCapture&) override { ++cancels; }
  captureStart startCapture(Engine&, const installedCapture& previous) override {
    ++starts;
    return {previous, startResult};
  }
  Outcome cleanupRules(const captureTools&, const captureJournal&) override {
    ++cleanups;
    return cleanupResult;
  }
  void closeCapture(Engine&, const installedCapture&) override { ++closes; }
  Result<bool> recoveryGuardPresent(const captureTools&) override { return guard; }
  Outcome removeRecoveryGuard(const captureTools&) override {
    ++guardRemovals;
    guard = false;
    return success();
  }
};

Json nodeProtection(const std::string& runtime, const std::string& revision, uint64_t sequence,
                    const std::string& ip = "203.0.113.7") {
  return {{"runtime_id", runtime},
          {"revision", revision},
          {"sequence", sequence},
          {"nodes", Json::array({{{"node_id", hex(0x77, 64)},
                                  {"endpoints", Json::array({{{"ip", ip}, {"port", 443}, {"protocol", "tcp"}}})}}})}};
}

Snapshot snapshot(const std::string& revision, const Json& protection = nullptr) {
  Json j = {{"schema_version", 2},
            {"revision", revision},
            {"host", "127.0.0.1"},
            {"port", 10808},
            {"default_username", hex(1, 64)},
            {"default_password", hex(2, 64)},
            {"fallback_action", "global"},
            {"rules", Json::array()}};
  if (!protection.is_null()) j["node_protection"] = protection;
  auto s = DecodeSnapshot(j.dump());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return *s;
}

nodeProtectionSnapshot protectionRecord(const Json& j) {
  nodeProtectionSnapshot p;
  EXPECT_TRUE(nodeProtectionSnapshot::fromJson(j, p));
  return p;
}

class EngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> makeEngine(bool guard = false) {
    auto backend = std::make_unique<ScriptedCapture>();
    backend->guard = guard;
    capture = backend.get();
    auto engine = NewEngine(::getpid(), ::getuid(), std::move(backend));
    EXPECT_TRUE(engine.ok()) << (engine.ok() ? "" : engine.error().text());
    return std::move(*engine);
  }

  // Prepared and activated with node protection of the same revision.
  std::unique_ptr<Engine> routingEngine() {
    auto engine = makeEngine();
    Snapshot s = snapshot(kRev1, nodeProtection(kRuntime1, kRev1, 1));
    EXPECT_TRUE(engine->Prepare(&s).ok());
    EXPECT_TRUE(engine->Activate(kRev1).ok());
    return engine;
  }

  // Loads the node-protection sets the running table would hold, so updates
  // of an active engine have a table to reach.
  static void loadSets(Engine& engine) {
    auto nft = trustedTool("nft");
    ASSERT_TRUE(nft.ok());
    auto installed = engine.nodeProtection();
    std::string table = "table inet " + engine.tableName() + " {\n" + nftables(installed.get(), 0x1234).sets + "}\n";
    ASSERT_TRUE(commandTimeout(std::chrono::seconds(3), *nft, table, {"-f", "-"}).ok()) << table;
  }

  static std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

  ScriptedCapture* capture = nullptr;
};

TEST_F(EngineTest, StartsIdleOrRecoveringWhenAGuardIsPresent) {
  auto idle = makeEngine();
  EngineStatus s = idle->Status();
  EXPECT_TRUE(s.paused);
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.captureReleased);
  EXPECT_EQ(s.systemProtectionState, "inactive");
  EXPECT_EQ(s.revision, "");

  auto recovering = makeEngine(true);
  s = recovering->Status();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.captureReleased);
  ASSERT_TRUE(recovering->Stop().ok());
  s = recovering->Status();
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.captureReleased);
  EXPECT_EQ(capture->guardRemovals, 1);
}

TEST_F(EngineTest, RefusesActivationsThatDoNotMatchWhatWasPrepared) {
  auto engine = makeEngine();
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "capture revision is not prepared");
  Snapshot first = snapshot(kRev1);
  ASSERT_TRUE(engine->Prepare(&first).ok());
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "node protection is not installed for capture revision");
  Snapshot second = snapshot(kRev2, nodeProtection(kRuntime1, kRev2, 1));
  ASSERT_TRUE(engine->Prepare(&second).ok());
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "capture revision is not prepared") << "replaced by a later prepare";
  EXPECT_EQ(errorOf(engine->Prepare(nullptr)), "missing capture snapshot");
  EXPECT_EQ(capture->starts, 0);

  // A refused snapshot leaves the pending one and the node protection alone.
  Snapshot broken = snapshot(kRev1, nodeProtection(kRuntime1, kRev1, 5));
  broken.host = "10.0.0.1";
  EXPECT_EQ(errorOf(engine->Prepare(&broken)), "应用分流配置版本、核心地址或认证信息无效");
  EXPECT_EQ(engine->Status().nodeProtectionSequence, 1u);
  EXPECT_TRUE(engine->Activate(kRev2).ok());
}

TEST_F(EngineTest, RoutesPausesAndSwitchesRulesWithoutReinstalling) {
  auto engine = routingEngine();
  loadSets(*engine);
  EngineStatus s = engine->Status();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.ready) << "system protection is not ready";
  EXPECT_EQ(s.revision, kRev1);
  EXPECT_EQ(s.nodeProtectionRuntime, kRuntime1);
  EXPECT_EQ(s.nodeProtectionEndpoints, 1);
  uint64_t generation = engine->generation();

  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "capture is already active");
  Snapshot next = snapshot(kRev2, nodeProtection(kRuntime2, kRev2, 1));
  EXPECT_EQ(errorOf(engine->Prepare(&next)), "节点保护更新已过期") << "a new runtime while routing";
  ASSERT_TRUE(engine->Pause().ok());
  EXPECT_TRUE(engine->Status().paused);
  ASSERT_EQ(errorOf(engine->Prepare(&next)), "");
  ASSERT_TRUE(engine->Activate(kRev2).ok());
  s = engine->Status();
  EXPECT_EQ(s.revision, kRev2);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.nodeProtectionRuntime, kRuntime2);
  EXPECT_EQ(capture->starts, 1) << "resume does not install again";
  EXPECT_EQ(engine->generation(), generation + 2) << "one pause and one activation";
}

TEST_F(EngineTest, PrepareIsRefusedWhileRoutingAndLeavesThePendingSnapshot) {
  auto engine = routingEngine();
  Snapshot again = snapshot(kRev1);
  EXPECT_EQ(errorOf(engine->Prepare(&again)), "capture must be paused before prepare");
  ASSERT_TRUE(engine->Pause().ok());
  EXPECT_TRUE(engine->Activate(kRev1).ok()) << "the earlier prepared revision is still pending";
}

TEST_F(EngineTest, StopReleasesCaptureAndRetiresTheNodeRuntime) {
  auto engine = routingEngine();
  ASSERT_TRUE(engine->Stop().ok());
  EngineStatus s = engine->Status();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.paused);
  EXPECT_TRUE(s.captureReleased);
  EXPECT_EQ(s.revision, "");
  EXPECT_EQ(s.nodeProtectionRuntime, "");
  EXPECT_EQ(s.nodeProtectionSequence, 0u);
  EXPECT_EQ(capture->cancels, 1);
  EXPECT_EQ(capture->closes, 1);
  EXPECT_EQ(errorOf(engine->UpdateNodeProtection(protectionRecord(nodeProtection(kRuntime1, kRev1, 2)))),
            "节点保护更新已过期");
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "capture revision is not prepared") << "pending is cleared";
  EXPECT_TRUE(engine->Pause().ok());
  EXPECT_FALSE(engine->Status().active);
}

TEST_F(EngineTest, AFailedInstallationIsUndoneAndMayBeRetried) {
  auto engine = makeEngine();
  Snapshot s = snapshot(kRev1, nodeProtection(kRuntime1, kRev1, 1));
  ASSERT_TRUE(engine->Prepare(&s).ok());
  capture->startResult = Error("system capture command failed: boom");
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "system capture command failed: boom");
  EngineStatus st = engine->Status();
  EXPECT_FALSE(st.active);
  EXPECT_TRUE(st.paused);
  EXPECT_EQ(st.error, "capture setup failed");
  EXPECT_EQ(st.systemProtectionState, "failed");
  EXPECT_EQ(st.systemProtectionError, "system protection preflight failed");
  EXPECT_EQ(capture->cleanups, 1);
  EXPECT_EQ(capture->closes, 1);

  capture->startResult = success();
  ASSERT_TRUE(engine->Activate(kRev1).ok());
  EXPECT_EQ(engine->Status().error, "");
}

TEST_F(EngineTest, AnUnconfirmedRemovalKeepsCaptureBlockedUntilAStopSucceeds) {
  auto engine = makeEngine();
  Snapshot s = snapshot(kRev1, nodeProtection(kRuntime1, kRev1, 1));
  ASSERT_TRUE(engine->Prepare(&s).ok());
  capture->startResult = Error("system capture command failed: boom");
  capture->cleanupResult = Error("capture cleanup could not be verified");
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "capture setup and cleanup failed; capture remains blocked");
  EngineStatus st = engine->Status();
  EXPECT_TRUE(st.active);
  EXPECT_FALSE(st.captureReleased);
  EXPECT_EQ(st.systemProtectionError, "capture removal could not be confirmed");
  EXPECT_EQ(errorOf(engine->Activate(kRev1)), "capture engine failed; stop is required before restarting");

  EXPECT_EQ(errorOf(engine->Stop()), "capture cleanup could not be verified");
  st = engine->Status();
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.error, "capture cleanup incomplete");

  capture->cleanupResult = success();
  ASSERT_TRUE(engine->Stop().ok());
  st = engine->Status();
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.error, "");
}

TEST_F(EngineTest, SetHostPidRefusesAProcessOfAnotherUser) {
  auto engine = makeEngine();
  engine->SetHostPID(1);
  EngineStatus s = engine->Status();
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.error, "capture host identity unavailable");
}

TEST_F(EngineTest, NodeProtectionUpdatesReachTheRunningTableOrChangeNothing) {
  auto engine = routingEngine();
  auto nft = trustedTool("nft");
  ASSERT_TRUE(nft.ok());
  auto update = protectionRecord(nodeProtection(kRuntime1, kRev1, 2, "198.51.100.9"));
  // Without the table in the kernel the update cannot be applied.
  EXPECT_EQ(errorOf(engine->UpdateNodeProtection(update)), "节点保护内核更新失败");
  EXPECT_EQ(engine->Status().nodeProtectionSequence, 1u);

  loadSets(*engine);
  ASSERT_TRUE(engine->UpdateNodeProtection(update).ok());
  EXPECT_EQ(engine->Status().nodeProtectionSequence, 2u);
  auto listed = commandTimeout(std::chrono::seconds(3), *nft, "", {"list", "set", "inet", engine->tableName(), "node4_tcp"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("198.51.100.9 . 443"), std::string::npos) << *listed;
  EXPECT_EQ(listed->find("203.0.113.7"), std::string::npos) << *listed;
  // The same update again succeeds and refills the sets.
  EXPECT_TRUE(engine->UpdateNodeProtection(update).ok());
  (void)commandTimeout(std::chrono::seconds(3), *nft, "", {"delete", "table", "inet", engine->tableName()});
}

}  // namespace
}  // namespace velnor
