// Packet decisions end to end on a kernel with the nftables queue
// expression: real programs of the desktop user send TCP and UDP through the
// installed capture table and the helper's queue, and what happens to each
// flow is seen where it lands (a listener for direct flows, nothing for
// dropped ones, a test-only nft counter of the capture mark for captured
// ones). Then the fail-open guarantee: a helper frozen or killed with
// capture on lets the user's new flows leave directly once its lease ends;
// the time from the signal to the first direct flow is printed per run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/capture/capture_linux.h"
#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/hex.h"
#include "tests/support/lease_listing.h"
#include "tests/support/sandbox.h"
#include "tests/support/snapshot_json.h"
#include "tests/support/test_server.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kUid = 4747;
const std::string kRevision = hex(0xc7, 64);
const std::string kServer = "192.0.2.1";
constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kUdpPort = 5300;

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

Json snapshotJson(const std::string& fallback) {
  return test::snapshotJson(kRevision, fallback,
                            Json::array({ruleJson("proxied", "node", "/tmp/apps/proxied", "directory", 0x10),
                                         ruleJson("blocked", "block", "/tmp/apps/blocked", "directory", 0x20)}),
                            oneNodeProtection(kRevision, 0x62, 0x78));
}

void drain(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// Packets counted by the probe table's rule for `protocol`.
long probeCount(const std::string& protocol) {
  const std::string text = runTool("nft", {"list", "chain", "inet", "decide_probe", "out"});
  std::regex line("l4proto " + protocol + R"([^\n]*counter packets (\d+))");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stol(m[1]) : -1;
}

// Milliseconds left of each capture_alive element.
std::vector<int> leaseLeft(const std::string& table) {
  return test::leaseExpiriesMs(runTool("nft", {"list", "set", "inet", table, "capture_alive"}));
}

class DecideCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addTestUser(kUid);
    // The snapshot's directory rules must name directories that exist.
    for (const char* dir : {"/tmp/apps/proxied", "/tmp/apps/blocked", "/tmp/apps/direct"}) fs::create_directories(dir);
    mustRun("ip", {"link", "add", "capt0", "type", "dummy"});
    mustRun("ip", {"addr", "add", kServer + "/24", "dev", "capt0"});
    mustRun("ip", {"link", "set", "capt0", "up"});
  }
  void TearDown() override { runTool("ip", {"link", "del", "capt0"}); }

  // Routes the user's flows under the "bypass" fallback for a host process
  // of the user, with a probe table counting what leaves with the capture
  // mark (`mark`).
  void startRouting(Child& host, std::unique_ptr<Engine>& engine, uint32_t& mark) {
    host = spawn({"/bin/sleep", "600"}, SpawnOptions{.uid = kUid});
    ASSERT_TRUE(eventually([&] {
      auto id = readHost(host.pid());
      return id.ok() && id->uid == kUid && id->executable.ends_with("/sleep");
    }));
    auto created = NewEngine(host.pid(), kUid);
    ASSERT_TRUE(created.ok()) << created.error().text();
    engine = std::move(*created);
    auto snapshot = DecodeSnapshot(snapshotJson("bypass").dump());
    ASSERT_TRUE(snapshot.ok());
    ASSERT_EQ(errorOf(engine->Prepare(&*snapshot)), "");
    ASSERT_EQ(errorOf(engine->Activate(kRevision)), "");
    mark = KernelCapture::journal(*engine).Mark;
    char markText[16];
    std::snprintf(markText, sizeof markText, "0x%08x", mark);
    mustRun("nft", {"-f", "-"},
            std::string("table inet decide_probe {\n chain out {\n  type filter hook output priority 0; policy accept;\n") +
                "  meta mark " + markText + " meta l4proto tcp counter\n  meta mark " + markText +
                " meta l4proto udp counter\n }\n}\n");
  }
};

TEST_F(DecideCaptureTest, RoutesTheUsersFlowsByRuleAndRenewsTheLease) {
  for (const char* dir : {"/tmp/apps/proxied", "/tmp/apps/blocked", "/tmp/apps/direct"})
    installProgram("/bin/bash", std::string(dir) + "/bash");
  UniqueFd tcp = boundServer(SOCK_STREAM, kServer, kTcpPort);
  UniqueFd udp = boundServer(SOCK_DGRAM, kServer, kUdpPort);

  Child host;
  std::unique_ptr<Engine> routing;
  uint32_t mark = 0;
  ASSERT_NO_FATAL_FAILURE(startRouting(host, routing, mark));
  Engine& engine = *routing;

  // The lease: both elements stay past their 2 s lifetime, renewed about
  // twice a second by the helper's watcher.
  const std::string table = engine.tableName();
  int renewals = 0, previous = 0;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    std::vector<int> left = leaseLeft(table);
    ASSERT_EQ(left.size(), 2u) << runTool("nft", {"list", "set", "inet", table, "capture_alive"})
                               << engine.Status().toJson().dump();
    if (left[0] > previous + 150) ++renewals;
    previous = left[0];
    std::this_thread::sleep_for(100ms);
  }
  std::printf("lease renewals seen in 3 s: %d\n", renewals);
  // Elements outliving their 2 s lifetime already prove renewal; a loaded
  // emulated machine may show fewer than the six renewals of an idle one.
  EXPECT_GE(renewals, 2);

  const std::string tcpScript = "exec 3<>/dev/tcp/" + kServer + "/" + std::to_string(kTcpPort) + "; echo hi >&3";
  // The UDP sender keeps its socket open: a datagram whose sender has
  // already exited has no owner left to identify. It waits with a builtin:
  // a forked child would share the socket and could be named its owner.
  const std::string udpScript =
      "exec 3<>/dev/udp/" + kServer + "/" + std::to_string(kUdpPort) + "; echo hi >&3; read -t 5 -u 3 _";
  auto launch = [&](const std::string& dir, const std::string& script) {
    return spawn({"/tmp/apps/" + dir + "/bash", "-c", script}, SpawnOptions{.uid = kUid});
  };

  // A program no rule names: fallback bypass, straight to the listeners.
  {
    Child t = launch("direct", tcpScript);
    Child u = launch("direct", udpScript);
    EXPECT_EQ(arrivals(tcp.get(), true, 10s), 1);
    EXPECT_EQ(arrivals(udp.get(), false, 3s), 1);
  }
  // Blocked: nothing arrives, the drops are counted.
  const uint64_t droppedBefore = engine.Status().dropped;
  {
    Child t = launch("blocked", tcpScript);
    Child u = launch("blocked", udpScript);
    EXPECT_EQ(arrivals(tcp.get(), true, 3s), 0);
    EXPECT_EQ(arrivals(udp.get(), false, 1s), 0);
    t.kill(SIGKILL);
  }
  EXPECT_GE(engine.Status().dropped, droppedBefore + 2);
  // Captured: the packets leave the queue with the capture mark (no relay
  // listens here, so where they go next is not looked at).
  EXPECT_EQ(probeCount("tcp"), 0);
  EXPECT_EQ(probeCount("udp"), 0);
  {
    Child t = launch("proxied", tcpScript);
    Child u = launch("proxied", udpScript);
    EXPECT_TRUE(eventually([] { return probeCount("tcp") >= 1 && probeCount("udp") >= 1; }, 5000));
    t.kill(SIGKILL);
  }

  EngineStatus s = engine.Status();
  // Every program above made its socket after capture started, so the
  // kernel's record named each owner.
  EXPECT_EQ(s.ownerAttribution, "kernel");
  EXPECT_GE(s.ownerLookupsKernel, 6u);
  EXPECT_EQ(s.ownerLookupsProc, 0u);
  std::vector<std::string> seen;
  for (const DiagnosticEntry& e : s.entries) seen.push_back(e.ruleId + " " + e.protocol + " " + e.application);
  auto has = [&](const std::string& what) {
    if (std::find(seen.begin(), seen.end(), what) != seen.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "recorded: " << s.toJson()["diagnostics"].dump();
  };
  EXPECT_TRUE(has("default tcp /tmp/apps/direct/bash"));
  EXPECT_TRUE(has("default udp /tmp/apps/direct/bash"));
  EXPECT_TRUE(has("blocked tcp /tmp/apps/blocked/bash"));
  EXPECT_TRUE(has("blocked udp /tmp/apps/blocked/bash"));
  EXPECT_TRUE(has("proxied tcp /tmp/apps/proxied/bash"));
  EXPECT_TRUE(has("proxied udp /tmp/apps/proxied/bash"));
  EXPECT_EQ(s.systemProtectionState, "ready");
  EXPECT_EQ(s.error, "");

  ASSERT_EQ(errorOf(engine.Stop()), "");
  runTool("nft", {"delete", "table", "inet", "decide_probe"});
  EXPECT_EQ(leftovers(), "");
}

// A control client of the desktop user that is the helper's host, and one
// helper after another serving it.
class HelperRuns {
 public:
  HelperRuns() {
    ::mkdir("/tmp/bin", 0755);
    const std::string client = installFixture("control_client", "/tmp/bin/control_client");
    UniqueFd in, out;
    host_ = spawn({client, controlSocketPath(kUid)}, SpawnOptions{.uid = kUid, .stdinWriter = &in, .captureStdout = &out});
    channel_ = LineChannel(std::move(in), std::move(out));
    EXPECT_TRUE(eventually([&] {
      auto id = readHost(host_.pid());
      return id.ok() && id->uid == kUid && id->executable == client;
    }));
  }

  Json ask(const Json& request, int timeoutMs = 60000) {
    return Json::parse(channel_.ask("json " + request.dump(), timeoutMs), nullptr, false);
  }

  // A helper with capture active for a snapshot that blocks every program.
  Child start() {
    Child helper = spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host_.pid())});
    EXPECT_TRUE(eventually([&] { return ask({{"method", "status"}}, 5000).contains("supported"); }, 60000));
    Json answer = ask({{"method", "prepare"}, {"snapshot", snapshotJson("block").dump()}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    answer = ask({{"method", "activate"}, {"revision", kRevision}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    return helper;
  }

 private:
  Child host_;
  LineChannel channel_;
};

TEST_F(DecideCaptureTest, NewFlowsLeaveDirectlyOnceAFrozenOrKilledHelpersLeaseEnds) {
  const int runs = std::getenv("VELNOR_FAIL_OPEN_RUNS") ? std::atoi(std::getenv("VELNOR_FAIL_OPEN_RUNS")) : 10;
  UniqueFd udp = boundServer(SOCK_DGRAM, kServer, kUdpPort);
  HelperRuns helpers;
  ::mkdir("/tmp/bin", 0755);
  const std::string sender = installFixture("udp_flows", "/tmp/bin/udp_flows");
  auto dropped = [&] { return helpers.ask({{"method", "status"}}, 5000).value("dropped_packets", 0ULL); };

  struct Series {
    const char* name;
    int signal;
    std::vector<double> seconds;
  };
  Series series[] = {{"SIGSTOP", SIGSTOP, {}}, {"SIGKILL", SIGKILL, {}}};
  for (Series& s : series) {
    for (int run = 0; run < runs; ++run) {
      Child helper = helpers.start();
      drain(udp.get());
      // A new flow every 5 ms; while the helper works, they are blocked.
      const uint64_t droppedBefore = dropped();
      Child flows = spawn({sender, kServer, std::to_string(kUdpPort), "5"}, SpawnOptions{.uid = kUid});
      ASSERT_TRUE(eventually([&] { return dropped() > droppedBefore; }, 30000)) << s.name << " run " << run;
      EXPECT_EQ(arrivals(udp.get(), false, 500ms), 0)
          << s.name << " run " << run << ": " << helpers.ask({{"method", "status"}}, 5000).dump();

      const auto signalled = std::chrono::steady_clock::now();
      helper.kill(s.signal);
      pollfd p{udp.get(), POLLIN, 0};
      const bool direct = ::poll(&p, 1, 5000) == 1;
      const auto arrived = std::chrono::steady_clock::now();
      flows.kill(SIGKILL);
      flows.wait();
      ASSERT_TRUE(direct) << s.name << " run " << run << ": no flow left directly within 5 s";
      s.seconds.push_back(std::chrono::duration<double>(arrived - signalled).count());
      std::printf("fail-open %s run %d: %.3f s\n", s.name, run, s.seconds.back());

      if (s.signal == SIGSTOP) {
        // Thawed, the helper finds its heartbeat expired and stops routing
        // (after answering what queued up meanwhile).
        helper.kill(SIGCONT);
        Json status;
        EXPECT_TRUE(eventually(
            [&] {
              status = helpers.ask({{"method", "status"}}, 5000);
              return status.is_object() && status.value("system_protection_reason", "") == "health_timeout" &&
                     status.value("capture_released", false);
            },
            120000))
            << s.name << " run " << run << ": " << status.dump();
      }
      helper.kill(SIGKILL);
      helper.wait();
    }
  }
  // The next helper removes what the last one left.
  Child last = helpers.start();
  EXPECT_EQ(helpers.ask({{"method", "stop"}}).value("capture_released", false), true);
  last.kill(SIGKILL);
  last.wait();
  EXPECT_EQ(leftovers(), "");

  std::printf("\nfail-open: time from the signal to the first direct flow (s), %d runs each\n", runs);
  std::printf("%-8s %6s %6s %6s   runs\n", "signal", "min", "median", "max");
  for (Series& s : series) {
    std::vector<double> v = s.seconds;
    std::sort(v.begin(), v.end());
    std::string all;
    for (double x : s.seconds) all += " " + std::to_string(x).substr(0, 5);
    if (!v.empty())
      std::printf("%-8s %6.3f %6.3f %6.3f  %s\n", s.name, v.front(), v[v.size() / 2], v.back(), all.c_str());
  }
}

// A program no rule names, under the bypass fallback, reaching thousands of
// peers from one unconnected UDP socket (a DHT node) fills the decision
// table with flows that stay valid while the socket is open. The table
// forgets the least recently used of them; routing stays on for everyone.
TEST_F(DecideCaptureTest, AProgramReachingMorePeersThanTheTableHoldsNeverStopsRouting) {
  for (const char* dir : {"/tmp/apps/proxied", "/tmp/apps/blocked"})
    installProgram("/bin/bash", std::string(dir) + "/bash");
  const std::string peers = installFixture("udp_peers", "/tmp/apps/direct/udp_peers");
  UniqueFd tcp = boundServer(SOCK_STREAM, kServer, kTcpPort);

  Child host;
  std::unique_ptr<Engine> routing;
  uint32_t mark = 0;
  ASSERT_NO_FATAL_FAILURE(startRouting(host, routing, mark));
  Engine& engine = *routing;

  // 9,000 peers: ports of one address where nothing listens. Paced so that
  // the queue keeps up on an emulated machine.
  UniqueFd peersIn, peersOut;
  Child dht = spawn({peers, "192.0.2.9", "20000", "9000", "300"},
                    SpawnOptions{.uid = kUid, .stdinWriter = &peersIn, .captureStdout = &peersOut});
  LineChannel dhtLines(UniqueFd(), std::move(peersOut));
  EXPECT_EQ(dhtLines.readLine(600000), "sent 9000");
  // Decisions made from the queue trail the sender.
  EngineStatus s;
  EXPECT_TRUE(eventually(
      [&] {
        s = engine.Status();
        return s.evictedFlows > 0;
      },
      120000))
      << s.toJson().dump();
  std::printf("after 9000 peers: evicted_flows=%llu dropped_new_flows=%llu passed_new_flows=%llu "
              "owner_lookup_failures=%llu\n",
              static_cast<unsigned long long>(s.evictedFlows), static_cast<unsigned long long>(s.droppedNewFlows),
              static_cast<unsigned long long>(s.passedNewFlows), static_cast<unsigned long long>(s.ownerFailures));
  EXPECT_EQ(s.systemProtectionState, "ready") << s.systemProtectionError;
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.ready);
  EXPECT_FALSE(s.captureReleased);
  // Bypassing flows can always be forgotten: no new flow was refused.
  EXPECT_EQ(s.droppedNewFlows, 0u);
  EXPECT_EQ(s.passedNewFlows, 0u);

  // With the peers' socket still open, a VPN-routed program is still
  // captured and a blocked one still reaches nothing.
  const std::string tcpScript = "exec 3<>/dev/tcp/" + kServer + "/" + std::to_string(kTcpPort) + "; echo hi >&3";
  const long capturedBefore = probeCount("tcp");
  {
    Child t = spawn({"/tmp/apps/proxied/bash", "-c", tcpScript}, SpawnOptions{.uid = kUid});
    EXPECT_TRUE(eventually([&] { return probeCount("tcp") > capturedBefore; }, 20000));
    t.kill(SIGKILL);
  }
  EXPECT_EQ(arrivals(tcp.get(), true, 1s), 0);
  {
    Child t = spawn({"/tmp/apps/blocked/bash", "-c", tcpScript}, SpawnOptions{.uid = kUid});
    EXPECT_EQ(arrivals(tcp.get(), true, 3s), 0);
    t.kill(SIGKILL);
  }
  s = engine.Status();
  EXPECT_EQ(s.systemProtectionState, "ready") << s.systemProtectionError;
  EXPECT_TRUE(s.ready);

  peersIn.reset();
  dht.wait();
  ASSERT_EQ(errorOf(engine.Stop()), "");
  runTool("nft", {"delete", "table", "inet", "decide_probe"});
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
