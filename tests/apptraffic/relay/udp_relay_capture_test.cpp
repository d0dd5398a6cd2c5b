// Captured UDP end to end on a kernel with the nftables queue expression:
// programs of the desktop user send datagrams through the installed capture
// table and the helper's queue to echo services on a dummy interface; the
// routed flows are carried by UDP sessions through a SOCKS5 UDP association
// and every reply reaches the program from the address it sent to, for
// connected and unconnected sockets in both families. Dante's log shows
// which rule's credentials each association used and that a pause ends
// them; a blocked program's datagrams go nowhere, DNS is never relayed, and
// the flow sweep closes idle sessions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/capture/capture_linux.h"
#include "apptraffic/decision/flow_expiry_linux.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/relay/relay_linux.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/cores.h"
#include "tests/support/dante_core.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"
#include "tests/support/udp_capture.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp4 = "198.51.100.1";
const std::string kRemote4 = "198.51.100.7";
const std::string kApp6 = "2001:db8:5::1";
const std::string kRemote6 = "2001:db8:5::7";
const std::string kNodeProgram = "/tmp/apps/node/udp_app";
const std::string kDirProgram = "/tmp/apps/dir/sub/udp_app";
const std::string kBlockedProgram = "/tmp/apps/blocked/udp_app";

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

Json directoryRule(unsigned n, const std::string& dir, const std::string& action) {
  Json r = rule(n, dir);
  r["applications"][0]["match_kind"] = "directory";
  r["action"] = action;
  return r;
}

// rule-1 names the node program itself, rule-2 the folder of the other
// relayed program, rule-3 blocks a folder; everything else goes direct.
Json snapshotJson(uint16_t corePort) {
  return {{"schema_version", 2},
          {"revision", kRevision},
          {"host", "127.0.0.1"},
          {"port", corePort},
          {"default_username", kDefaultUser},
          {"default_password", hex64(2)},
          {"fallback_action", "bypass"},
          {"rules", Json::array({rule(1, kNodeProgram), directoryRule(2, "/tmp/apps/dir", "node"),
                                 directoryRule(3, "/tmp/apps/blocked", "block")})},
          {"node_protection",
           {{"runtime_id", hex(0x61, 32)}, {"revision", kRevision}, {"sequence", 1}, {"nodes", Json::array()}}}};
}

// A program of the desktop user holding one UDP socket
// (tests/fixtures/udp_app.cpp), unconnected or connected to `peer`.
class App {
 public:
  App(const std::string& program, const std::string& bindAddress, const std::string& peer = "", uint16_t peerPort = 0) {
    UniqueFd in, out;
    std::vector<std::string> argv{program, bindAddress};
    if (!peer.empty()) {
      argv.push_back(peer);
      argv.push_back(std::to_string(peerPort));
    }
    child_ = spawn(argv, SpawnOptions{.uid = kAppUid, .gid = kAppUid, .stdinWriter = &in, .captureStdout = &out});
    channel_ = LineChannel(std::move(in), std::move(out));
    const std::string ready = channel_.readLine(20000);
    port_ = static_cast<uint16_t>(std::atoi(ready.substr(6).c_str()));
  }
  uint16_t port() const { return port_; }
  std::string send(const std::string& remote, uint16_t remotePort, const std::string& text) {
    return channel_.ask("send " + remote + " " + std::to_string(remotePort) + " " + text, 20000);
  }
  std::string receive() { return channel_.ask("recv", 20000); }
  // One datagram out and the next one in. The first datagrams of a new
  // association may be lost inside the core, so a first exchange is tried
  // up to three times; the reply must still name the remote.
  std::string exchange(const std::string& remote, uint16_t remotePort, const std::string& text, int tries = 1) {
    std::string reply;
    for (int i = 0; i < tries; ++i) {
      if (send(remote, remotePort, text) != "sent") return "send failed";
      reply = receive();
      if (reply != "timeout") return reply;
    }
    return reply;
  }

 private:
  Child child_;
  LineChannel channel_;
  uint16_t port_ = 0;
};

// A resolver stand-in on port 53: answers each query with the source port
// it came from, so a direct datagram (the program's own port) is told from
// a relayed one (the core's).
class Resolver {
 public:
  explicit Resolver(const std::string& address) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::thread([this] {
      char buffer[2048];
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) continue;
        const std::string answer = "port=" + std::to_string(ntohs(from.sin_port));
        ::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  ~Resolver() {
    stop_.store(true);
    thread_.join();
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t sessions(Engine& engine) {
  return engine.flows().withFlows([](FlowTable::View& view) { return view.udp.size(); });
}

bool anyFlowTo(Engine& engine, uint16_t port) {
  return engine.flows().withFlows([&](FlowTable::View& view) {
    for (const auto& [key, decision] : view.flows) {
      if (key.destinationPort == port) return true;
    }
    return false;
  });
}

class UdpRelayCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addTestUser(kAppUid, "udpapp");
    for (const auto& program : {kNodeProgram, kDirProgram, kBlockedProgram}) {
      fs::create_directories(fs::path(program).parent_path());
      installFixture("udp_app", program);
    }
    mustRun("ip", {"link", "add", "udpc0", "type", "dummy"});
    for (const auto& a : {kApp4 + "/24", kRemote4 + "/24"}) mustRun("ip", {"addr", "add", a, "dev", "udpc0"});
    for (const auto& a : {kApp6 + "/64", kRemote6 + "/64"})
      mustRun("ip", {"addr", "add", a, "dev", "udpc0", "nodad"});
    mustRun("ip", {"link", "set", "udpc0", "up"});
  }
  void TearDown() override {
    if (engine_) {
      // Any failure above means little if routing stopped on its own.
      const EngineStatus status = engine_->Status();
      EXPECT_EQ(status.systemProtectionError, "") << "routing stopped during the test";
      EXPECT_EQ(errorOf(engine_->Stop()), "");
      EXPECT_EQ(engine_->udpMemory()->used(), 0u);
      EXPECT_EQ(engine_->flows().trackedConnections(), 0u);
      EXPECT_EQ(leftovers(), "");
      engine_.reset();
    }
    runTool("ip", {"link", "del", "udpc0"});
  }

  // The helper's whole capture for the desktop user, relaying to the core
  // on 127.0.0.1:corePort.
  Engine& capture(uint16_t corePort) {
    auto created = NewEngine(hostProcess(), kAppUid);
    EXPECT_TRUE(created.ok()) << created.error().text();
    engine_ = std::move(*created);
    auto snapshot = DecodeSnapshot(snapshotJson(corePort).dump());
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().text();
    EXPECT_EQ(errorOf(engine_->Prepare(&*snapshot)), "");
    EXPECT_EQ(errorOf(engine_->Activate(kRevision)), "");
    return *engine_;
  }

  std::unique_ptr<Engine> engine_;
};

TEST_F(UdpRelayCaptureTest, RepliesReachConnectedAndUnconnectedSocketsFromTheRemoteAndIdleSessionsAreSwept) {
  ::mkdir("/tmp/core", 0700);
  auto core = V2rayCore::start({{hex64(0x1001), hex64(0x2001), "rule-1"}}, "/tmp/core");
  ASSERT_TRUE(core);
  constexpr uint16_t kEcho = 7100;
  EchoServer echo4(kRemote4, kEcho);
  EchoServer echo6(kRemote6, kEcho);
  Resolver resolver(kRemote4);
  Engine& engine = capture(core->port());

  struct Case {
    std::string bind, remote;
    bool connected;
  };
  const std::vector<Case> cases = {
      {kApp4, kRemote4, false}, {kApp4, kRemote4, true}, {kApp6, kRemote6, false}, {kApp6, kRemote6, true}};
  std::vector<std::unique_ptr<App>> apps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + (c.connected ? " connected" : " unconnected"));
    apps.push_back(std::make_unique<App>(kNodeProgram, c.bind, c.connected ? c.remote : "", kEcho));
    App& app = *apps.back();
    const std::string from = "from " + c.remote + " " + std::to_string(kEcho) + " ";
    EXPECT_EQ(app.exchange(c.remote, kEcho, "one", 3), from + "one");
    // Later datagrams of the flow may reach the helper through the reply
    // socket the first reply opened; they travel the same session.
    EXPECT_EQ(app.exchange(c.remote, kEcho, "two"), from + "two");
    EXPECT_EQ(app.exchange(c.remote, kEcho, "three"), from + "three");
  }
  EXPECT_EQ(sessions(engine), cases.size()) << "one session per flow\n" << engine.Status().toJson().dump();

  // DNS of a relayed program goes straight to its server: the query arrives
  // from the program's own port and no decision or session is made for it.
  App resolving(kNodeProgram, kApp4);
  EXPECT_EQ(resolving.exchange(kRemote4, 53, "query", 3),
            "from " + kRemote4 + " 53 port=" + std::to_string(resolving.port()));
  EXPECT_FALSE(anyFlowTo(engine, 53));
  EXPECT_EQ(sessions(engine), cases.size());

  // A blocked program's datagrams go nowhere and open no session.
  App blocked(kBlockedProgram, kApp4);
  EXPECT_EQ(blocked.exchange(kRemote4, kEcho, "blocked"), "timeout");
  EXPECT_EQ(sessions(engine), cases.size());

  // The sweep closes sessions idle for more than a minute (asked here with
  // a clock a minute ahead rather than waiting) and ends their associations;
  // the next datagram of a flow opens a new session.
  const auto lastRound = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(apps[i]->exchange(cases[i].remote, kEcho, "four"), "from " + cases[i].remote + " 7100 four");
  }
  FlowTable::SweepScratch scratch;
  engine.flows().sweepFlows(lastRound + kUdpSessionIdle, scratch);
  EXPECT_EQ(sessions(engine), cases.size()) << "a minute of quiet is not yet idle";
  engine.flows().sweepFlows(std::chrono::steady_clock::now() + kUdpSessionIdle + 1s, scratch);
  EXPECT_EQ(sessions(engine), 0u);
  EXPECT_TRUE(eventually([&] { return engine.flows().trackedConnections() == 0; }, 10000));
  EXPECT_EQ(engine.udpMemory()->used(), 0u);
  EXPECT_EQ(apps[0]->exchange(kRemote4, kEcho, "again", 3), "from " + kRemote4 + " 7100 again");
  EXPECT_EQ(sessions(engine), 1u) << "dropped " << engine.dropped() << "\n" << engine.Status().toJson().dump();

  std::printf("v2ray access log:\n%s\n", core->accessLog().c_str());
}

TEST_F(UdpRelayCaptureTest, EachRulesCredentialsCarryItsAssociationAndPauseEndsThem) {
  ::mkdir("/tmp/core", 0755);
  auto core = DanteCore::start({{hex64(0x1001), hex64(0x2001)}, {hex64(0x1002), hex64(0x2002)}}, "/tmp/core",
                               freeLoopbackPort());
  ASSERT_TRUE(core);
  constexpr uint16_t kEcho = 7200;
  EchoServer echo(kRemote4, kEcho);
  Engine& engine = capture(core->port());

  App node(kNodeProgram, kApp4);
  App dir(kDirProgram, kApp4, kRemote4, kEcho);
  const std::string from = "from " + kRemote4 + " 7200 ";
  EXPECT_EQ(node.exchange(kRemote4, kEcho, "node", 3), from + "node");
  EXPECT_EQ(dir.exchange(kRemote4, kEcho, "dir", 3), from + "dir");
  auto associations = [&](unsigned rule, const std::string& state) {
    return core->lines({"udp/udpassociate " + state, "pam.username%" + hex64(0x1000 + rule) + "@"}).size();
  };
  for (unsigned n : {1u, 2u}) {
    EXPECT_EQ(core->lines({"udp/udpassociate -:", "pam.username%" + hex64(0x1000 + n) + "@", "198.51.100.7.7200"}).size(),
              1u)
        << core->log();
  }
  EXPECT_TRUE(core->lines({"pam.username%" + kDefaultUser + "@"}).empty()) << "no default account";
  ASSERT_EQ(sessions(engine), 2u) << engine.Status().toJson().dump();

  // A pause closes both sessions; Dante ends each association with its
  // control connection.
  ASSERT_EQ(errorOf(engine.Pause()), "");
  EXPECT_EQ(sessions(engine), 0u);
  EXPECT_TRUE(eventually([&] { return associations(1, "]") == 1 && associations(2, "]") == 1; }, 20000))
      << core->log();
  EXPECT_EQ(engine.udpMemory()->used(), 0u);

  // Resumed, the flow's next datagram opens a new association.
  ASSERT_EQ(errorOf(engine.Activate(kRevision)), "") << engine.Status().toJson().dump();
  EXPECT_EQ(node.exchange(kRemote4, kEcho, "resumed", 3), from + "resumed");
  EXPECT_TRUE(eventually([&] { return associations(1, "-:") == 2; }, 10000)) << core->log();

  std::printf("dante log, associations:\n");
  for (const auto& line : core->lines({"udp/udpassociate"})) std::printf("  %s\n", line.c_str());
}

}  // namespace
}  // namespace velnor::test
