// UDP relay sessions against the real kernel: a desktop user's program
// sends to remotes on non-loopback addresses, an nft rule marks its
// datagrams and TPROXY hands them to the helper's transparent UDP listener
// (as the capture table does, minus the queue, which decides here through
// the packet step directly), the session relays them through a SOCKS5 UDP
// association, and the replies reach the program from the remote's address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/decision/flow_expiry_linux.h"
#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/decision/owner_recheck_linux.h"
#include "apptraffic/relay/relay_linux.h"
#include "apptraffic/relay/relay_udp_linux.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "tests/support/cores.h"
#include "tests/support/dante_core.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"
#include "tests/support/udp_capture.h"

namespace velnor {
namespace {

using test::hex;
using test::hex64;
using namespace velnor::test;

// A program of the desktop user holding one UDP socket (tests/fixtures/udp_app.cpp).
class App {
 public:
  App(const std::string& program, const std::string& bindAddress, const std::string& peer = "", uint16_t peerPort = 0)
      : bind_(bindAddress) {
    UniqueFd in, out;
    test::SpawnOptions options;
    options.uid = kAppUid;
    options.gid = kAppUid;
    options.stdinWriter = &in;
    options.captureStdout = &out;
    std::vector<std::string> argv{program, bindAddress};
    if (!peer.empty()) {
      argv.push_back(peer);
      argv.push_back(std::to_string(peerPort));
    }
    child_ = test::spawn(argv, options);
    channel_ = test::LineChannel(std::move(in), std::move(out));
    std::string ready = channel_.readLine();
    port_ = static_cast<uint16_t>(std::atoi(ready.substr(6).c_str()));
  }

  uint16_t port() const { return port_; }
  const std::string& address() const { return bind_; }
  // The packet step decides the flow to `remote` as the queue would ask it.
  QueueVerdict decide(Engine& engine, const std::string& remote, uint16_t remotePort) {
    return engine.decide(udpPacket(bind_, port_, remote, remotePort), 0, kAppUid, true);
  }
  std::string send(const std::string& remote, uint16_t remotePort, const std::string& text) {
    return channel_.ask("send " + remote + " " + std::to_string(remotePort) + " " + text);
  }
  std::string fill(const std::string& remote, uint16_t remotePort, size_t size, int count) {
    return channel_.ask("fill " + remote + " " + std::to_string(remotePort) + " " + std::to_string(size) + " " +
                        std::to_string(count), 60000);
  }
  std::string receive() { return channel_.ask("recv"); }
  std::string burst(const std::string& remote, uint16_t remotePort, const std::vector<size_t>& sizes) {
    std::string list;
    for (size_t size : sizes) list += (list.empty() ? "" : ",") + std::to_string(size);
    return channel_.ask("burst " + remote + " " + std::to_string(remotePort) + " " + list);
  }

 private:
  test::Child child_;
  test::LineChannel channel_;
  std::string bind_;
  uint16_t port_ = 0;
};

// The fault core (tests/fixtures/udp_fault_core.cpp) on a port of its own.
class FaultCore {
 public:
  explicit FaultCore(uint16_t port, std::vector<std::string> options = {}) : port_(port), log_("/run/fault-core.log") {
    ::unlink(log_.c_str());
    std::vector<std::string> argv{test::fixtureBinary("udp_fault_core"), std::to_string(port), log_};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = test::spawn(argv);
    EXPECT_TRUE(test::eventually([&] { return log().find("ready") != std::string::npos; }));
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::istringstream in(log());
    std::vector<std::string> found;
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  }
  size_t count(const std::string& line) const {
    std::istringstream in(log());
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  uint16_t port() const { return port_; }

 private:
  test::Child child_;
  uint16_t port_;
  std::string log_;
};

std::string entryError(Engine& engine) {
  for (const auto& entry : engine.Status().entries) {
    if (!entry.error.empty()) return entry.error;
  }
  return "";
}

size_t sessions(Engine& engine) {
  return engine.flows().withFlows([](FlowTable::View& view) { return view.udp.size(); });
}

class UdpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::addTestUser(kAppUid, "udpapp");
    ::mkdir("/tmp/udpapp", 0755);
    app_ = test::installFixture("udp_app", "/tmp/udpapp/app");
  }
  void start(uint16_t corePort, const Json& rules = Json::array()) {
    engine_ = routingEngine(corePort, rules);
    ASSERT_TRUE(engine_);
    const uint16_t port = listenerPort(*engine_);
    ASSERT_NE(port, 0);
    captureUdpOf(kAppUid, port);
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Stop().ok());
      EXPECT_EQ(engine_->udpMemory()->used(), 0u);
    }
  }

  std::string app_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(UdpRelayTest, RepliesReachConnectedAndUnconnectedSocketsFromTheRemoteInBothFamilies) {
  FaultCore core(21080);
  start(core.port());
  struct Case {
    const char* bind;
    const char* remote;
    bool connected;
  } cases[] = {
      {"198.51.100.1", "198.51.100.7", false},
      {"198.51.100.1", "198.51.100.8", true},
      {"2001:db8::1", "2001:db8::7", false},
      {"2001:db8::1", "2001:db8::8", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + (c.connected ? " connected" : " unconnected"));
    const uint16_t remotePort = static_cast<uint16_t>(5000 + n++);
    App app(app_, c.bind, c.connected ? c.remote : "", remotePort);
    EXPECT_EQ(app.decide(*engine_, c.remote, remotePort).verdict, 1u);
    // The first datagram opens the association; a second one travels the
    // same session (through the reply socket the first reply opened).
    for (const char* text : {"first", "second", "third"}) {
      ASSERT_EQ(app.send(c.remote, remotePort, text), "sent");
      EXPECT_EQ(app.receive(), "from " + std::string(c.remote) + " " + std::to_string(remotePort) + " " + text);
    }
  }
  EXPECT_EQ(core.count("user " + kDefaultUser), 4u);
  EXPECT_EQ(core.count("associate"), 4u) << "one association per flow";
  EXPECT_EQ(sessions(*engine_), 4u);
}

TEST_F(UdpRelayTest, DiscardsFragmentsAndRepliesFromUnusableRemotes) {
  FaultCore core(21081, {"--replies", "frag,v6,unspec,mcast,echo"});
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 5300);
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.send("198.51.100.7", 5300, "only-one"), "sent");
  EXPECT_EQ(app.receive(), "from 198.51.100.7 5300 only-one");
  EXPECT_EQ(app.receive(), "timeout");
  EXPECT_EQ(engine_->dropped(), dropped) << "discarded replies are not counted";
}

TEST_F(UdpRelayTest, ASeventeenthRemoteEndpointIsDroppedAndCounted) {
  FaultCore core(21082, {"--replies", "spread17"});
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 5400);
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.send("198.51.100.7", 5400, "fan"), "sent");
  std::set<std::string> from;
  for (int i = 0; i < 16; ++i) from.insert(app.receive());
  EXPECT_EQ(app.receive(), "timeout");
  EXPECT_EQ(from.size(), 16u);
  EXPECT_TRUE(from.count("from 198.51.100.7 2001 fan"));
  EXPECT_TRUE(from.count("from 198.51.100.7 2016 fan"));
  EXPECT_EQ(engine_->dropped(), dropped + 1);
}

TEST_F(UdpRelayTest, ACoreThatNamesAnUnusableRelayAddressEndsTheSession) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {{"--bound", "0.0.0.0"}, std::string(kTextUdpBoundInvalid)},
      {{"--bound-port", "0"}, std::string(kTextUdpBoundInvalid)},
      {{"--bound", "::1"}, std::string(kTextUdpConnectFailed)},
  };
  uint16_t port = 21090;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    FaultCore core(port, c.options);
    engine_ = routingEngine(port++);
    captureUdpOf(kAppUid, listenerPort(*engine_));
    App app(app_, "198.51.100.1");
    app.decide(*engine_, "198.51.100.7", 5500);
    ASSERT_EQ(app.send("198.51.100.7", 5500, "x"), "sent");
    EXPECT_TRUE(test::eventually([&] { return entryError(*engine_) == c.error; })) << entryError(*engine_);
    EXPECT_TRUE(test::eventually([&] { return sessions(*engine_) == 0; }));
    EXPECT_TRUE(engine_->Stop().ok());
    engine_.reset();
  }
}

TEST_F(UdpRelayTest, TheThirtyThirdWaitingDatagramIsDroppedAndAFailedAssociationReturnsTheMemory) {
  // The core takes the association request and never answers it: datagrams
  // wait until the handshake's 5 s run out.
  FaultCore core(21083, {"--stall"});
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 5600);
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.fill("198.51.100.7", 5600, 1000, 40), "filled 40");
  EXPECT_EQ(engine_->dropped(), dropped + 8);
  // 1,000-byte payloads stop at the queue, far below the memory limit.
  EXPECT_EQ(engine_->udpMemory()->used(), 32u * 1088);
  EXPECT_TRUE(test::eventually([&] { return entryError(*engine_) == kTextUdpAssociateFailed; }, 10000));
  EXPECT_TRUE(test::eventually([&] { return engine_->udpMemory()->used() == 0; }));
  EXPECT_EQ(sessions(*engine_), 0u);
}

TEST_F(UdpRelayTest, DatagramsThatWaitedTogetherReachTheCoreEachWholeAndInOrder) {
  // The association comes up late, so each burst waits and is sent as one
  // batch, in which the kernel takes runs of equal length as one send.
  FaultCore core(21091, {"--delay", "400", "--log-payloads", "--replies", "none"});
  start(core.port());
  struct Case {
    const char* name;
    const char* source;
    const char* remote;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"a full queue of one length", "198.51.100.1", "198.51.100.7", std::vector<size_t>(kUdpQueueCapacity, 1000)},
      {"shorter ones end runs, longer ones start new ones", "198.51.100.1", "198.51.100.7",
       {1000, 1000, 1000, 400, 1000, 1000, 1200, 1200, 300, 300, 5}},
      {"runs stop below the largest request", "198.51.100.1", "198.51.100.7", std::vector<size_t>(20, 4000)},
      {"IPv6 headers", "2001:db8::1", "2001:db8::7", std::vector<size_t>(12, 1000)},
  };
  uint16_t port = 6100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app(app_, c.source);
    app.decide(*engine_, c.remote, ++port);
    const uint64_t dropped = engine_->dropped();
    const size_t before = core.lines("payload ").size();
    ASSERT_EQ(app.burst(c.remote, port, c.sizes), "burst " + std::to_string(c.sizes.size()));
    const size_t header = std::string(c.source).find(':') == std::string::npos ? 10 : 22;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      char index[24];
      std::snprintf(index, sizeof index, "%04zu", i);
      expected.push_back("payload " + std::to_string(header + c.sizes[i]) + " " + index);
    }
    ASSERT_TRUE(test::eventually([&] { return core.lines("payload ").size() >= before + expected.size(); }));
    const auto logged = core.lines("payload ");
    EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<long>(before), logged.end()), expected);
    EXPECT_EQ(engine_->dropped(), dropped);
    EXPECT_TRUE(test::eventually([&] { return engine_->udpMemory()->used() == 0; }));
  }
}

TEST_F(UdpRelayTest, TheLargestPayloadsAreChargedSoFifteenFitAndALargerOneIsDroppedAtOnce) {
  FaultCore core(21084, {"--stall"});
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 5700);
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.fill("198.51.100.7", 5700, 65498, 1), "filled 1");
  EXPECT_TRUE(test::eventually([&] { return engine_->dropped() == dropped + 1; }));
  ASSERT_EQ(app.fill("198.51.100.7", 5700, 65497, 20), "filled 20");
  EXPECT_TRUE(test::eventually([&] { return engine_->dropped() == dropped + 6; }));
  EXPECT_EQ(engine_->udpMemory()->used(), 15u * 65600);
}

TEST_F(UdpRelayTest, AnIpv6RequestTooLargeForTheCoreIsDroppedAndTheSessionGoesOn) {
  FaultCore core(21085);
  start(core.port());
  App app(app_, "2001:db8::1");
  app.decide(*engine_, "2001:db8::7", 5800);
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.fill("2001:db8::7", 5800, 65497, 1), "filled 1");
  EXPECT_TRUE(test::eventually([&] { return engine_->dropped() == dropped + 1; }));
  ASSERT_EQ(app.send("2001:db8::7", 5800, "after"), "sent");
  EXPECT_EQ(app.receive(), "from 2001:db8::7 5800 after");
}

TEST_F(UdpRelayTest, TheSessionEndsWithItsControlConnection) {
  FaultCore core(21086, {"--close-after", "300"});
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 5900);
  ASSERT_EQ(app.send("198.51.100.7", 5900, "hello"), "sent");
  EXPECT_EQ(app.receive(), "from 198.51.100.7 5900 hello");
  EXPECT_TRUE(test::eventually([&] { return core.count("control closed") == 1; }));
  EXPECT_TRUE(test::eventually([&] { return sessions(*engine_) == 0; }));
  EXPECT_EQ(engine_->flows().trackedConnections(), 0u);
  // The next datagram opens a new association.
  ASSERT_EQ(app.send("198.51.100.7", 5900, "again"), "sent");
  EXPECT_EQ(app.receive(), "from 198.51.100.7 5900 again");
  EXPECT_EQ(core.count("associate"), 2u);
}

TEST_F(UdpRelayTest, PauseClosesEverySession) {
  FaultCore core(21087);
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 6000);
  ASSERT_EQ(app.send("198.51.100.7", 6000, "x"), "sent");
  EXPECT_EQ(app.receive(), "from 198.51.100.7 6000 x");
  ASSERT_EQ(sessions(*engine_), 1u);
  ASSERT_TRUE(engine_->Pause().ok());
  EXPECT_EQ(sessions(*engine_), 0u);
  EXPECT_TRUE(test::eventually([&] { return core.count("control closed") == 1; }));
  EXPECT_EQ(engine_->udpMemory()->used(), 0u);
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.send("198.51.100.7", 6000, "paused"), "sent");
  EXPECT_EQ(app.receive(), "timeout");
  EXPECT_EQ(engine_->dropped(), dropped + 1);
}

TEST_F(UdpRelayTest, ABlockedProgramsDatagramsAreDroppedAndDnsIsNeverRelayed) {
  FaultCore core(21088);
  const std::string blocked = test::installFixture("udp_app", "/tmp/udpapp/blocked");
  Json rules = Json::array({rule(1, blocked)});
  rules[0]["action"] = "block";
  start(core.port(), rules);
  App app(blocked, "198.51.100.1");
  EXPECT_EQ(app.decide(*engine_, "198.51.100.7", 6100).verdict, 0u);
  // Should one reach the listener anyway, it is dropped there too.
  const uint64_t dropped = engine_->dropped();
  ASSERT_EQ(app.send("198.51.100.7", 6100, "x"), "sent");
  EXPECT_EQ(app.receive(), "timeout");
  EXPECT_EQ(engine_->dropped(), dropped + 1);

  App resolver(app_, "198.51.100.1");
  EXPECT_EQ(resolver.decide(*engine_, "198.51.100.7", 53).verdict, 1u);
  EXPECT_FALSE(engine_->flows().withFlows([](FlowTable::View& view) {
    for (const auto& [key, decision] : view.flows) {
      if (key.destinationPort == 53) return true;
    }
    return false;
  })) << "no decision is remembered for DNS";
  EXPECT_EQ(core.count("associate"), 0u);
}

TEST_F(UdpRelayTest, V2rayRelaysBothFamiliesAndRepliesComeFromTheRemote) {
  ::mkdir("/run/v2ray", 0700);
  auto core = test::V2rayCore::start({{kDefaultUser, hex64(2), "rule-0"}}, "/run/v2ray");
  ASSERT_TRUE(core);
  start(core->port());
  EchoServer echo4("198.51.100.7", 7100);
  EchoServer echo6("2001:db8::7", 7100);
  struct Case {
    const char* bind;
    const char* remote;
    bool connected;
  } cases[] = {
      {"198.51.100.1", "198.51.100.7", false},
      {"198.51.100.1", "198.51.100.7", true},
      {"2001:db8::1", "2001:db8::7", false},
      {"2001:db8::1", "2001:db8::7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + (c.connected ? " connected" : " unconnected"));
    App app(app_, c.bind, c.connected ? c.remote : "", 7100);
    app.decide(*engine_, c.remote, 7100);
    for (const char* text : {"one", "two"}) {
      ASSERT_EQ(app.send(c.remote, 7100, text), "sent");
      EXPECT_EQ(app.receive(), "from " + std::string(c.remote) + " 7100 " + text);
    }
  }
}

TEST_F(UdpRelayTest, DanteSeesEachRulesCredentialsAndEndsAssociationsWithTheirControlConnection) {
  ::mkdir("/run/dante", 0755);
  const std::string one = test::installFixture("udp_app", "/tmp/udpapp/one");
  const std::string two = test::installFixture("udp_app", "/tmp/udpapp/two");
  auto core = test::DanteCore::start({{hex64(0x1001), hex64(0x2001)}, {hex64(0x1002), hex64(0x2002)}}, "/run/dante",
                                     21100);
  ASSERT_TRUE(core);
  start(core->port(), Json::array({rule(1, one), rule(2, two)}));
  EchoServer echo("198.51.100.7", 7200);
  App first(one, "198.51.100.1");
  App second(two, "198.51.100.1");
  first.decide(*engine_, "198.51.100.7", 7200);
  second.decide(*engine_, "198.51.100.7", 7200);
  ASSERT_EQ(first.send("198.51.100.7", 7200, "first"), "sent");
  EXPECT_EQ(first.receive(), "from 198.51.100.7 7200 first");
  ASSERT_EQ(second.send("198.51.100.7", 7200, "second"), "sent");
  EXPECT_EQ(second.receive(), "from 198.51.100.7 7200 second");
  for (unsigned n : {1u, 2u}) {
    const std::string user = "pam.username%" + hex64(0x1000 + n) + "@";
    EXPECT_EQ(core->lines({"udp/udpassociate -:", user, "198.51.100.7.7200"}).size(), 1u) << core->log();
  }
  EXPECT_TRUE(core->lines({"udp/udpassociate", "pam.username%" + hex64(1) + "@"}).empty()) << "no default account";
  // Pausing closes the sessions; Dante ends each association with its
  // control connection.
  ASSERT_TRUE(engine_->Pause().ok());
  EXPECT_TRUE(test::eventually(
      [&] {
        return core->lines({"udp/udpassociate ]", "pam.username%" + hex64(0x1001) + "@"}).size() == 1 &&
               core->lines({"udp/udpassociate ]", "pam.username%" + hex64(0x1002) + "@"}).size() == 1;
      },
      10000))
      << core->log();
}

long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.is_symlink();
  return n;
}

// Datagrams the kernel dropped at the IPv4 UDP socket bound to `port`.
uint64_t socketDrops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  uint64_t drops = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    std::string last;
    for (std::string f; fields >> f;) last = f;
    drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

TEST_F(UdpRelayTest, TheSweepClosesAnIdleSessionAndTheFlowsNextDatagramOpensANewOne) {
  FaultCore core(21089);
  start(core.port());
  App app(app_, "198.51.100.1");
  app.decide(*engine_, "198.51.100.7", 5950);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(app.send("198.51.100.7", 5950, "hello"), "sent");
  EXPECT_EQ(app.receive(), "from 198.51.100.7 5950 hello");
  ASSERT_EQ(sessions(*engine_), 1u);
  FlowTable::SweepScratch scratch;
  engine_->flows().sweepFlows(before + std::chrono::seconds(60), scratch);
  EXPECT_EQ(sessions(*engine_), 1u) << "a minute of quiet is not yet idle";
  engine_->flows().sweepFlows(std::chrono::steady_clock::now() + kUdpSessionIdle + std::chrono::seconds(1), scratch);
  EXPECT_EQ(sessions(*engine_), 0u);
  EXPECT_TRUE(test::eventually([&] { return core.count("control closed") == 1; }));
  EXPECT_EQ(engine_->flows().trackedConnections(), 0u);
  ASSERT_EQ(app.send("198.51.100.7", 5950, "again"), "sent");
  EXPECT_EQ(app.receive(), "from 198.51.100.7 5950 again");
  EXPECT_EQ(core.count("associate"), 2u);
  EXPECT_EQ(sessions(*engine_), 1u);
}

TEST_F(UdpRelayTest, AFloodOfFullSessionsStaysWithinTheBudgetAndGivesEverythingBack) {
  // A session holds up to 2 + 16 descriptors; the helper needs room for 1024.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // The core takes every association request and never answers, so nothing
  // is ever read from the queues until the handshakes time out.
  FaultCore core(21110, {"--stall"});
  start(core.port());
  const uint16_t listener = listenerPort(*engine_);

  UniqueFd in, out;
  test::SpawnOptions options;
  options.uid = kAppUid;
  options.gid = kAppUid;
  options.stdinWriter = &in;
  options.captureStdout = &out;
  test::Child flood = test::spawn({test::installFixture("udp_flood", "/tmp/udpapp/flood"), "198.51.100.1", "1024"},
                                  options);
  test::LineChannel channel(std::move(in), std::move(out));
  const size_t descriptorsBefore = openDescriptors();
  const size_t keptBefore = static_cast<size_t>(keptDiagnosticSockets());
  const long rssBefore = statusKiB("VmRSS");
  std::istringstream ports(channel.readLine());
  std::string word;
  ports >> word;
  ASSERT_EQ(word, "ports");
  size_t decided = 0;
  for (int port; ports >> port;) {
    decided += engine_->decide(udpPacket("198.51.100.1", static_cast<uint16_t>(port), "198.51.100.7", 9000), 0,
                               kAppUid, true).verdict == 1u;
  }
  // (The owner lookup of the odd socket may miss while its process is busy.)
  ASSERT_GE(decided, kUdpSessionLimit - 8);

  std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size starts over
  const uint64_t dropped = engine_->dropped();
  const uint64_t kernelDrops = socketDrops(listener);
  const std::string result = channel.ask("flood 198.51.100.7 9000 65497 3 400", 120000);
  ASSERT_EQ(result.rfind("flooded ", 0), 0u) << result;
  const uint64_t sent = std::strtoull(result.c_str() + 8, nullptr, 10);
  // Every datagram that reached the listener is queued or counted.
  const uint64_t full = (udpBudgetLimit / 65600) * 65600;
  EXPECT_TRUE(test::eventually([&] {
    const uint64_t arrived = sent - (socketDrops(listener) - kernelDrops);
    return engine_->dropped() - dropped + engine_->udpMemory()->used() / 65600 == arrived;
  }, 5000)) << "sent " << sent << " kernel drops " << socketDrops(listener) - kernelDrops << " counted "
            << engine_->dropped() - dropped << " held " << engine_->udpMemory()->used() / 65600;
  EXPECT_LE(engine_->udpMemory()->used(), udpBudgetLimit);
  EXPECT_EQ(engine_->udpMemory()->used(), full) << "1,023 of the largest datagrams fill the budget";
  // Sessions exist for the flows whose first datagram the kernel did not
  // drop at the listener, never more than the limit.
  EXPECT_LE(sessions(*engine_), kUdpSessionLimit);
  EXPECT_GE(sessions(*engine_), decided * 3 / 4);
  const long peak = statusKiB("VmHWM");
  std::cout << "flood: sent " << sent << ", kernel drops " << socketDrops(listener) - kernelDrops
            << ", counted in dropped_packets " << engine_->dropped() - dropped << ", held "
            << engine_->udpMemory()->used() << " bytes; resident before " << rssBefore << " KiB, peak " << peak
            << " KiB" << std::endl;

  // The handshakes time out after 5 s and close every session.
  EXPECT_TRUE(test::eventually([&] { return sessions(*engine_) == 0; }, 20000));
  EXPECT_TRUE(test::eventually([&] { return engine_->udpMemory()->used() == 0; }));
  ASSERT_EQ(channel.ask("close"), "closed");
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine; its leak checker
  // stands in for this check there.
  EXPECT_TRUE(test::eventually([&] { return statusKiB("VmRSS") < rssBefore + 16384; }, 10000))
      << "resident " << statusKiB("VmRSS") << " KiB, " << rssBefore << " KiB before";
#endif
  // The flows stay remembered (no sweep runs here) and may each hold their
  // owner's /proc directory for cheap re-checks, at most 256 in all, and
  // each thread that looked up owners keeps its sock_diag socket; every
  // other descriptor of the flood must be gone.
  EXPECT_LE(ownerRecheck::held(), kMaxHeldOwnerDirectories);
  EXPECT_TRUE(test::eventually(
      [&] {
        return openDescriptors() - static_cast<size_t>(ownerRecheck::held() + keptDiagnosticSockets()) <=
               descriptorsBefore - keptBefore;
      },
      10000))
      << openDescriptors() << " descriptors (" << ownerRecheck::held() << " held owner directories, "
      << keptDiagnosticSockets() << " lookup sockets), " << descriptorsBefore << " before";
  std::cout << "after the flood: resident " << statusKiB("VmRSS") << " KiB, descriptors " << openDescriptors()
            << " (before " << descriptorsBefore << ")" << std::endl;
}

// Runs tc with `args`; its error text, or "" when it succeeded.
std::string tc(const std::vector<std::string>& args) {
  auto tool = trustedTool("tc");
  if (!tool) return tool.error().text();
  auto out = commandTimeout(std::chrono::seconds(10), *tool, "", args);
  return out ? "" : out.error().text();
}

TEST_F(UdpRelayTest, AReplyWaitingForItsSocketIsChargedToTheBudgetUntilItIsSent) {
  // Datagrams to the program's address leave lo through a 256 kbit/s class,
  // so the reply socket's send buffer fills with replies still queued there
  // and the next reply has to wait for room; everything else passes at once.
  ASSERT_EQ(tc({"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb"}), "");
  ASSERT_EQ(tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "256kbit"}), "");
  ASSERT_EQ(tc({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                "dst", "198.51.100.1/32", "flowid", "1:20"}),
            "");
  FaultCore core(21111);
  start(core.port());
  App app(app_, "198.51.100.1");
  ASSERT_EQ(app.decide(*engine_, "198.51.100.7", 6200).verdict, 1u);
  ASSERT_EQ(app.send("198.51.100.7", 6200, "open"), "sent");
  ASSERT_EQ(app.receive(), "from 198.51.100.7 6200 open") << "the association stands before the burst";
  const uint64_t dropped = engine_->dropped();

  // The budget sampled while the replies trickle out.
  std::vector<uint64_t> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      samples.push_back(engine_->udpMemory()->used());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // 24 echoed datagrams of 8,180 bytes, 20 ms apart: about 13 fill a
  // default send buffer while one leaves the class every 256 ms, and those
  // that come during a wait stay in the helper's socket to the core. A
  // waiting reply is charged 8,256 bytes; a request waiting in the session
  // (with its header) 16,448, so the two are told apart in every sample.
  constexpr size_t kSize = 8180;
  constexpr int kCount = 24;
  const uint64_t replyCharge = udpMemoryCharge(kSize);
  const uint64_t requestCharge = udpMemoryCharge(udpHeadroom + kSize);
  ASSERT_EQ(replyCharge, 8256u);
  ASSERT_EQ(requestCharge, 16448u);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(app.fill("198.51.100.7", 6200, kSize, 1), "filled 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int received = 0;
  for (int i = 0; i < kCount; ++i) received += app.receive() == "from 198.51.100.7 6200 " + std::string(kSize, 'x');
  sampling = false;
  sampler.join();

  EXPECT_EQ(received, kCount) << "every reply reaches the program, the waiting ones too";
  EXPECT_EQ(core.count("datagram " + std::to_string(kSize + 10)), static_cast<size_t>(kCount));
  EXPECT_EQ(engine_->dropped(), dropped);
  // One waiting reply at a time, charged at its size, besides whatever
  // requests waited at that moment.
  size_t waiting = 0;
  for (uint64_t used : samples) {
    const uint64_t replies = used % requestCharge;
    EXPECT_TRUE(replies == 0 || replies == replyCharge) << used;
    waiting += replies == replyCharge;
  }
  EXPECT_GT(waiting, 0u) << "a reply waited for its socket";
  EXPECT_TRUE(test::eventually([&] { return engine_->udpMemory()->used() == 0; }));
  EXPECT_EQ(tc({"qdisc", "del", "dev", "lo", "root"}), "");
}

}  // namespace
}  // namespace velnor
