// The lease watcher, the discovery watcher and protection failures against
// the real nft in a private network namespace: a table that holds the lease
// set and the protection sets as the capture table does (without its queue
// rule, which this kernel may lack), an engine whose capture backend only
// records what it was asked, and slow decisions made slow on purpose.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/protection/system_discovery_linux.h"
#include "apptraffic/protection/system_runtime_linux.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "tests/apptraffic/system_sandbox_files.h"
#include "tests/support/flow_access.h"
#include "tests/support/no_capture.h"
#include "tests/support/lease_listing.h"
#include "tests/support/packet_builder.h"
#include "tests/support/sandbox.h"

namespace velnor {

namespace {
std::function<void(const FlowKey&)> gLookupHook;
}  // namespace

void ownerLookupTestHook(const FlowKey& key) {
  if (gLookupHook) gLookupHook(key);
}

namespace {

using namespace std::chrono_literals;

struct RecordingCapture : CaptureBackend {
  std::atomic<int> cleanups{0};
  bool cleanupFails = false;
  void cancel(const installedCapture& installed) override {
    if (installed.context) installed.context->cancel();
  }
  captureStart startCapture(Engine&, const installedCapture& previous) override { return {previous, success()}; }
  Outcome cleanupRules(const captureTools&, const captureJournal&) override {
    ++cleanups;
    if (cleanupFails) return Error("table still listed");
    return success();
  }
  void closeCapture(Engine&, const installedCapture& installed) override {
    if (installed.context) {
      installed.context->cancel();
      installed.context->join();
    }
  }
  Result<bool> recoveryGuardPresent(const captureTools&) override { return false; }
  Outcome removeRecoveryGuard(const captureTools&) override { return success(); }
};

// A relay session whose closing takes `delay`.
struct SlowSession : relaySession {
  explicit SlowSession(std::chrono::milliseconds delay) : delay(delay) {}
  void close() override { std::this_thread::sleep_for(delay); }
  std::chrono::milliseconds delay;
};

std::string nft() {
  auto path = trustedTool("nft");
  if (!path) throw std::runtime_error(path.error().text());
  return *path;
}

std::string runNft(const std::string& input, const std::vector<std::string>& args) {
  auto out = commandTimeout(3s, nft(), input, args);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
  return out.ok() ? *out : "";
}

// The lease set and the protection sets of a capture table.
void createTable(const std::string& name) {
  runNft("table inet " + name + " {\n" + nftables(nullptr).sets +
             " set capture_alive { type inet_proto; flags timeout; timeout 2s; elements = { tcp timeout 2s, udp "
             "timeout 2s }; }\n}\n",
         {"-f", "-"});
}

// Milliseconds left of each lease element as nft lists them; empty when the
// elements expired.
std::vector<int> leaseLeft(const std::string& table) {
  return test::leaseExpiriesMs(runNft("", {"list", "set", "inet", table, "capture_alive"}));
}

class ProtectionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<RecordingCapture>();
    capture = backend.get();
    auto created = NewEngine(::getpid(), ::getuid(), std::move(backend));
    ASSERT_TRUE(created.ok()) << created.error().text();
    engine = std::move(*created);
    context = std::make_shared<CaptureContext>();
    test::reportInstalled(*engine, context, 0x1000);
  }
  void TearDown() override {
    gLookupHook = nullptr;
    if (context) {
      context->cancel();
      context->join();
    }
  }

  void startLease() {
    engine->watchProtection(context);
  }

  // A decision whose owner lookup takes `delay`, on a thread of its own.
  std::thread slowDecision(std::chrono::milliseconds delay) {
    gLookupHook = [delay](const FlowKey&) { std::this_thread::sleep_for(delay); };
    return std::thread([this] {
      test::PacketFields fields;
      fields.source = "127.0.0.1";
      fields.destination = "198.51.100.3";
      auto bytes = test::buildPacket(fields);
      engine->decide(bytes, 0, 0, false);
    });
  }

  EngineStatus status() { return engine->Status(); }
  bool failed() { return !status().systemProtectionError.empty(); }

  std::unique_ptr<Engine> engine;
  RecordingCapture* capture = nullptr;
  std::shared_ptr<CaptureContext> context;
};

TEST_F(ProtectionRuntimeTest, RenewsBothLeaseElementsTwiceASecond) {
  createTable(engine->tableName());
  startLease();
  // Sampled over 3 seconds, longer than the lease lives: both elements stay
  // and their time left keeps being reset.
  int renewals = 0;
  int previous = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<int> left = leaseLeft(engine->tableName());
    ASSERT_EQ(left.size(), 2u);
    if (left[0] > previous + 200) ++renewals;
    previous = left[0];
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(renewals, 4);
  EXPECT_FALSE(failed());
  EXPECT_EQ(capture->cleanups.load(), 0);
}

TEST_F(ProtectionRuntimeTest, AFailingRenewalStopsRouting) {
  startLease();  // no table to renew
  ASSERT_TRUE(test::eventually([&] { return failed(); }, 3000));
  EngineStatus s = status();
  EXPECT_EQ(s.systemProtectionError, kTextLeaseUpdateFailed);
  EXPECT_EQ(s.systemProtectionReason, "health_timeout");
  EXPECT_TRUE(test::eventually([&] { return capture->cleanups.load() == 1; }));
}

TEST_F(ProtectionRuntimeTest, ADecisionRunningPast1500msExpiresTheHeartbeat) {
  createTable(engine->tableName());
  startLease();
  // The watcher samples twice a second, so a decision must stay busy for a
  // whole tick past the limit to be seen whatever the phase of the ticks.
  std::thread decision = slowDecision(2100ms);
  const bool tripped = test::eventually([&] { return failed(); }, 3000);
  decision.join();  // before any assertion can leave the test
  ASSERT_TRUE(tripped);
  EngineStatus s = status();
  EXPECT_EQ(s.systemProtectionError, kTextHeartbeatExpired);
  EXPECT_EQ(s.systemProtectionReason, "health_timeout");
  EXPECT_TRUE(test::eventually([&] { return capture->cleanups.load() == 1; }));
  EXPECT_EQ(engine->Status().systemProtectionState, "failed");
}

TEST_F(ProtectionRuntimeTest, ADecisionUnderTheLimitDoesNot) {
  createTable(engine->tableName());
  startLease();
  std::thread decision = slowDecision(1200ms);
  decision.join();
  std::this_thread::sleep_for(600ms);  // at least one more watcher tick
  EXPECT_FALSE(failed()) << status().systemProtectionError;
}

TEST_F(ProtectionRuntimeTest, AnOperationHoldingTheLockFor2sExpiresTheHeartbeat) {
  createTable(engine->tableName());
  startLease();
  std::this_thread::sleep_for(600ms);  // renewed once
  // A pause whose relay session takes 2.1 s to close holds the lock as long.
  auto routed = std::make_shared<flowDecision>();
  routed->tcp = std::make_shared<SlowSession>(2100ms);
  test::remember(engine->flows(), FlowKey{}, routed);
  routed.reset();
  std::thread pause([this] { EXPECT_TRUE(engine->Pause().ok()); });
  const bool tripped = test::eventually([&] { return failed(); }, 4100);
  pause.join();  // before any assertion can leave the test
  ASSERT_TRUE(tripped);
  EXPECT_EQ(status().systemProtectionError, kTextHeartbeatExpired);
}

TEST_F(ProtectionRuntimeTest, OnlyTheFirstOfTwoFailuresActs) {
  engine->failProtection(context, kTextDiscoveryFailed);
  engine->failProtection(context, kTextNetworkUpdateFailed);
  EXPECT_EQ(status().systemProtectionError, kTextDiscoveryFailed);
  // The stop runs on a task of its own; its success clears the error.
  ASSERT_TRUE(test::eventually([&] { return capture->cleanups.load() == 1 && status().error.empty(); }));
  EngineStatus s = status();
  EXPECT_EQ(s.systemProtectionError, kTextDiscoveryFailed);
  EXPECT_EQ(s.systemProtectionReason, "discovery_failed");
  EXPECT_EQ(s.error, "");  // the stop succeeded
  EXPECT_EQ(capture->cleanups.load(), 1);
}

TEST_F(ProtectionRuntimeTest, FailuresOfAClosedOrEarlierCaptureDoNothing) {
  auto earlier = std::make_shared<CaptureContext>();
  engine->failProtection(earlier, kTextHeartbeatExpired);
  engine->failProtection(nullptr, kTextHeartbeatExpired);
  context->cancel();
  engine->failProtection(context, kTextHeartbeatExpired);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(failed());
  EXPECT_FALSE(engine->protectionFailed());
  EXPECT_EQ(capture->cleanups.load(), 0);
}

TEST_F(ProtectionRuntimeTest, AStopThatCannotRemoveCaptureSaysSo) {
  capture->cleanupFails = true;
  engine->failProtection(context, "netfilter queue unavailable");
  const std::string want = "netfilter queue unavailable; capture removal could not be confirmed";
  ASSERT_TRUE(test::eventually([&] { return status().systemProtectionError == want; }));
  EngineStatus s = status();
  EXPECT_EQ(s.error, want);
  EXPECT_EQ(s.systemProtectionReason, "capture_release_failed");
  EXPECT_FALSE(s.captureReleased);
}

// A record whose sets differ from anything discovery finds here.
std::shared_ptr<const systemProtection> foreignRecord() {
  auto record = std::make_shared<systemProtection>();
  record->Networks.push_back(*netaddr::Prefix::parse("192.0.2.0/24"));
  EXPECT_TRUE(record->normalize().ok());
  return record;
}

TEST_F(ProtectionRuntimeTest, DiscoveryRewritesTheSetsOnlyWhenTheMachineChanged) {
  auto discovered = discoverProtection(engine->uid());
  ASSERT_TRUE(discovered.ok()) << discovered.error().text();
  createTable(engine->tableName());
  const std::string table = engine->tableName();
  // An element the installed record does not have: an update would flush it.
  runNft("add element inet " + table + " system_lan4 { 198.18.9.0/24 }\n", {"-f", "-"});
  engine->startProtection(*discovered);
  engine->watchProtectionDiscovery(context);
  std::this_thread::sleep_for(2500ms);
  EXPECT_NE(runNft("", {"list", "set", "inet", table, "system_lan4"}).find("198.18.9.0/24"), std::string::npos);

  // The machine "changed": the installed record is not what discovery finds.
  EXPECT_FALSE(failed());
  engine->startProtection(*foreignRecord());
  ASSERT_TRUE(test::eventually(
      [&] { return fingerprint(engine->protection().get()) == fingerprint(&*discovered); }, 4000));
  EXPECT_EQ(runNft("", {"list", "set", "inet", table, "system_lan4"}).find("198.18.9.0/24"), std::string::npos);
  EXPECT_FALSE(failed());
}

TEST_F(ProtectionRuntimeTest, AFailingSetUpdateStopsRouting) {
  engine->startProtection(*foreignRecord());  // differs, and no table to update
  engine->watchProtectionDiscovery(context);
  ASSERT_TRUE(test::eventually([&] { return failed(); }, 4000));
  EXPECT_EQ(status().systemProtectionError, kTextNetworkUpdateFailed);
  EXPECT_EQ(status().systemProtectionReason, "update_failed");
}

// A resolvectl that answers after `delaySeconds`, or (0) never: then
// discovery waits for its 3-second time-out. The rest of discovery reads the
// sandbox's own (empty) machine.
void slowResolvectl(int delaySeconds) {
  namespace files = sysprot_test;
  files::standardDiscoveryLayout();
  files::mkdirs("/run/systemd/resolve");  // systemd-resolved "runs"
  if (delaySeconds == 0) {
    files::installProgram(test::fixtureBinary("sysprot_stand_in"), "/usr/bin/resolvectl");
    files::writeFileAt("/run/velnor-stand-in/resolvectl.out", "Global: 192.0.2.53\n");
    files::writeFileAt("/run/velnor-stand-in/resolvectl.hang", "");
  } else {
    files::writeFileAt("/usr/bin/resolvectl",
                       "#!/bin/sh\nsleep " + std::to_string(delaySeconds) + "\necho 'Global: 192.0.2.53'\n", 0755);
  }
}

TEST_F(ProtectionRuntimeTest, ADiscoveryRunning2sExpiresTheHeartbeatBeforeItsToolTimesOut) {
  slowResolvectl(0);
  createTable(engine->tableName());
  startLease();
  engine->watchProtectionDiscovery(context);
  // The first discovery starts after 2 s and would end at the resolver
  // tool's 3-second time-out; the heartbeat trips when it has run 2 s.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return failed(); }, 6000));
  const auto after = std::chrono::steady_clock::now() - started;
  EXPECT_GE(after, 3900ms);
  EXPECT_LT(after, 5000ms);  // not at the time-out (2 s + 3 s) or later
  EngineStatus s = status();
  EXPECT_EQ(s.systemProtectionError, kTextHeartbeatExpired);
  EXPECT_EQ(s.systemProtectionReason, "health_timeout");
  EXPECT_TRUE(test::eventually([&] { return capture->cleanups.load() == 1; }));
  // When the discovery finally returns, its watcher ends without a second
  // report.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status().systemProtectionError, kTextHeartbeatExpired);
  EXPECT_EQ(capture->cleanups.load(), 1);
}

TEST_F(ProtectionRuntimeTest, ADiscoveryOf1sDoesNot) {
  slowResolvectl(1);
  createTable(engine->tableName());
  startLease();
  engine->watchProtectionDiscovery(context);
  // Two discoveries (at 2 s and 4 s), each about 1 s, and the ticks after
  // them.
  std::this_thread::sleep_for(5600ms);
  EXPECT_FALSE(failed()) << status().systemProtectionError;
  EXPECT_EQ(capture->cleanups.load(), 0);
}

TEST_F(ProtectionRuntimeTest, ADiscoveryThatKeepsMovingPast2sDoesNot) {
  namespace files = sysprot_test;
  files::standardDiscoveryLayout();
  files::mkdirs("/run/systemd/resolve");  // systemd-resolved "runs"
  // A unit file makes discovery ask systemctl. Both programs take 1.3 s: the
  // discovery runs about 2.6 s, none of its checks near the limit.
  files::writeFileAt("/etc/systemd/system/syncthing.service", "[Service]\n");
  files::writeFileAt("/usr/bin/systemctl",
                     "#!/bin/sh\nsleep 1.3\necho systemctl >>/run/velnor-stand-in/ran\n"
                     "printf 'Id=syncthing.service\\nLoadState=not-found\\nExecStart=\\n'\n",
                     0755);
  files::writeFileAt("/usr/bin/resolvectl",
                     "#!/bin/sh\nsleep 1.3\necho resolvectl >>/run/velnor-stand-in/ran\necho 'Global: 192.0.2.53'\n",
                     0755);
  createTable(engine->tableName());
  startLease();
  engine->watchProtectionDiscovery(context);
  std::this_thread::sleep_for(5600ms);
  EXPECT_EQ(files::readFileAt("/run/velnor-stand-in/ran"), "systemctl\nresolvectl\n");
  EXPECT_FALSE(failed()) << status().systemProtectionError;
  EXPECT_EQ(capture->cleanups.load(), 0);
}

}  // namespace
}  // namespace velnor
