// Capture installation through the engine against the real nft, ip and
// netfilter queue of a private network namespace, up to where this machine's
// kernel can follow (the full table itself needs the nftables queue
// expression; see capture_install_capture_test.cpp): refusals that must
// change nothing, and a failed start that cleanup undoes completely.
#include "apptraffic/capture/capture_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "apptraffic/base/control_lock.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

constexpr uid_t kUid = 4444;

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

std::string hex(unsigned n, int digits) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*x", digits, n);
  return buf;
}

const std::string kRevision = hex(0xa1, 64);

Snapshot preparedSnapshot() {
  Json nodes = {{"runtime_id", hex(0x51, 32)},
                {"revision", kRevision},
                {"sequence", 1},
                {"nodes", Json::array({{{"node_id", hex(0x77, 64)},
                                        {"endpoints", Json::array({{{"ip", "203.0.113.7"}, {"port", 443},
                                                                    {"protocol", "tcp"}}})}}})}};
  Json j = {{"schema_version", 2},       {"revision", kRevision},          {"host", "127.0.0.1"},
            {"port", 10808},             {"default_username", hex(1, 64)}, {"default_password", hex(2, 64)},
            {"fallback_action", "global"}, {"rules", Json::array()},       {"node_protection", nodes}};
  auto s = DecodeSnapshot(j.dump());
  EXPECT_TRUE(s.ok());
  return *s;
}

// Random bytes that give capture mark 0x5a345678, route table 10001 and
// queue 65534.
Outcome fixedRandom(std::span<uint8_t> out) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x79, 0x00, 0x01, 0x7f, 0xfe};
  std::copy(bytes, bytes + out.size(), out.begin());
  return success();
}

// Whether this kernel loads a table that queues packets.
bool kernelHasQueueExpression() {
  return runTool("nft", {"-c", "-f", "-"},
                 "table inet probe {\n chain c {\n  type filter hook output priority 0;\n  queue num 40000 bypass\n }\n}\n")
             .rfind("<failed", 0) != 0;
}

class CaptureEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addTestUser(kUid);
    host_ = spawn({"/bin/sleep", "600"}, SpawnOptions{.uid = kUid});
    ASSERT_TRUE(eventually([&] {
      auto id = readHost(host_.pid());
      return id.ok() && id->uid == kUid && id->executable.ends_with("/sleep");
    }));
  }

  std::unique_ptr<Engine> preparedEngine() {
    auto engine = NewEngine(host_.pid(), kUid, std::make_unique<KernelCapture>(fixedRandom));
    EXPECT_TRUE(engine.ok()) << engine.error().text();
    Snapshot s = preparedSnapshot();
    EXPECT_EQ(errorOf((*engine)->Prepare(&s)), "");
    return std::move(*engine);
  }

  // The failed activation left the engine ready for another try and
  // nothing in the kernel.
  void expectFailedCleanly(Engine& engine) {
    EngineStatus s = engine.Status();
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.paused);
    EXPECT_TRUE(s.captureReleased);
    EXPECT_EQ(s.error, "capture setup failed");
    EXPECT_EQ(s.systemProtectionError, "system protection preflight failed");
    EXPECT_EQ(KernelCapture::journal(engine), captureJournal{});
  }

  Child host_;
};

TEST_F(CaptureEngineTest, RefusesCaptureUnderAHigherPriorityPolicyRule) {
  struct Case {
    std::vector<std::string> rule;
  } cases[] = {
      {{"-4", "rule", "add", "priority", "1", "lookup", "100"}},
      {{"-6", "rule", "add", "priority", "0", "lookup", "main"}},
  };
  for (const auto& c : cases) {
    mustRun("ip", c.rule);
    const std::string before = leftovers();
    auto engine = preparedEngine();
    EXPECT_EQ(errorOf(engine->Activate(kRevision)),
              "higher priority routing policy conflicts with application capture");
    expectFailedCleanly(*engine);
    EXPECT_EQ(leftovers(), before) << "nothing changed";
    std::vector<std::string> del = c.rule;
    del[2] = "del";
    mustRun("ip", del);
  }
  EXPECT_EQ(leftovers(), "");
}

TEST_F(CaptureEngineTest, RefusesARouteTableThatHoldsRoutes) {
  mustRun("ip", {"-6", "route", "add", "local", "2001:db8::/64", "dev", "lo", "table", "10001"});
  const std::string before = leftovers();
  auto engine = preparedEngine();
  EXPECT_EQ(errorOf(engine->Activate(kRevision)), "capture routing table is already in use");
  expectFailedCleanly(*engine);
  EXPECT_EQ(leftovers(), before);
  mustRun("ip", {"-6", "route", "del", "local", "2001:db8::/64", "dev", "lo", "table", "10001"});
  EXPECT_EQ(leftovers(), "");
}

// On a kernel without the queue expression the rule-set check is the step
// that fails: by then the queue is open and the journal is known, but no
// table exists; cleanup has nothing in the kernel to remove.
TEST_F(CaptureEngineTest, AFailedRuleSetCheckLeavesNoTableAndRemovesAnEarlierCapture) {
  if (kernelHasQueueExpression()) GTEST_SKIP() << "this kernel accepts the capture table";
  Child gone = spawn({"/bin/true"});
  const pid_t deadPid = gone.pid();
  gone.wait();
  installInterruptedStart(captureJournal{kUid, deadPid, "77", 0x5A000010, 20000, 1});
  { std::ofstream(recoveryMarkerPath(kUid)) << ""; }
  ::chmod(recoveryMarkerPath(kUid).c_str(), 0600);

  auto engine = preparedEngine();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error = errorOf(engine->Activate(kRevision));
    EXPECT_EQ(error.rfind("system capture command failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("queue num 65534 bypass"), std::string::npos) << "only the queue statement is refused";
    expectFailedCleanly(*engine);
    EXPECT_EQ(leftovers(), "") << "the earlier capture is gone and nothing new stayed";
  }
  struct stat st {};
  EXPECT_EQ(::lstat(recoveryMarkerPath(kUid).c_str(), &st), 0) << "the marker goes only with a completed install";
  EXPECT_EQ(errorOf(engine->Stop()), "");
  EXPECT_NE(::lstat(recoveryMarkerPath(kUid).c_str(), &st), 0) << "stop removes the marker";
}

TEST_F(CaptureEngineTest, AGuardKeepsCaptureReportedUntilStopRemovesIt) {
  mustRun("nft", {"-f", "-"}, "table inet " + guardTableName(kUid) + " { comment \"" + guardComment(kUid) + "\"; }");
  auto engine = preparedEngine();
  EngineStatus s = engine->Status();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.captureReleased);
  ASSERT_EQ(errorOf(engine->Stop()), "");
  s = engine->Status();
  EXPECT_FALSE(s.active);
  EXPECT_TRUE(s.captureReleased);
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
