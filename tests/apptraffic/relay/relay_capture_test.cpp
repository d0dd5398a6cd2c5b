// Captured TCP end to end on a kernel with the nftables queue expression:
// programs of the desktop user connect to servers on a dummy interface;
// their flows are queued, decided, handed by TPROXY to the helper's relay
// and carried through v2ray with the rule's own credentials (v2ray's access
// log names the rule's outbound), in both directions with half-close, for
// IPv4 and IPv6. A blocked program's connection fails, an unmatched one goes
// direct under the bypass fallback, credentials the core refuses and a pause
// leave their texts on the flows' diagnostic entries, a resume relays again,
// and stop removes everything. Through Dante (which, unlike v2ray, keeps the
// answer's direction open), an application that half-closes still gets the
// whole answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "apptraffic/capture/capture_linux.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/relay/relay_linux.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/cores.h"
#include "tests/support/dante_core.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"

namespace velnor {

namespace {
// Owner lookups of the packet step for flows to port 8008.
std::atomic<int> gLookups8008{0};
}  // namespace

void ownerLookupTestHook(const FlowKey& key) {
  if (key.destinationPort == 8008) ++gLookups8008;
}

}  // namespace velnor

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUid = 4848;
const std::string kRevision = hex(0xd1, 64);
const std::string kServer4 = "198.51.100.1";
const std::string kServer6 = "2001:db8:5::1";
constexpr size_t kBulk = 2 << 20;

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

Json application(const std::string& path, const std::string& kind) {
  return {{"platform", "linux"}, {"path", path}, {"name", "relay client"}, {"match_kind", kind}};
}

Json rule(const std::string& id, const std::string& action, const Json& app, unsigned credential) {
  return {{"id", id},           {"enabled", true},
          {"applications", Json::array({app})},
          {"action", action},
          {"username", hex64(credential)},
          {"password", hex64(credential + 1)}};
}

Json snapshotJson(uint16_t corePort) {
  Json nodes = {{"runtime_id", hex(0x63, 32)}, {"revision", kRevision}, {"sequence", 1}, {"nodes", Json::array()}};
  return {{"schema_version", 2},
          {"revision", kRevision},
          {"host", "127.0.0.1"},
          {"port", corePort},
          {"default_username", hex64(1)},
          {"default_password", hex64(2)},
          {"fallback_action", "bypass"},
          {"rules", Json::array({rule("node-app", "node", application("/tmp/apps/node/relay_client", "executable"), 0x10),
                                 rule("dir-app", "node", application("/tmp/apps/dir", "directory"), 0x20),
                                 rule("blocked-app", "block", application("/tmp/apps/blocked", "directory"), 0x40),
                                 rule("bad-cred", "node", application("/tmp/apps/bad", "directory"), 0x30)})},
          {"node_protection", nodes}};
}

// Echo servers: either sending back what they read as it comes, or reading
// a connection to its end first (an answer that follows a half-close).
class EchoServers {
 public:
  explicit EchoServers(bool afterEnd) : afterEnd_(afterEnd) {}
  void listen(const std::string& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t length;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &s->sin6_addr);
      length = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &s->sin_addr);
      length = sizeof *s;
    }
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length), 0) << address << " " << port;
    ASSERT_EQ(::listen(fd.get(), 64), 0);
    threads_.emplace_back([this, listener = fd.release()] {
      while (!stop_) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        std::thread([c, afterEnd = afterEnd_] {
          std::string all;
          char buf[65536];
          ssize_t n;
          auto sendAll = [c](const char* p, size_t size) {
            for (size_t done = 0; done < size;) {
              ssize_t w = ::send(c, p + done, size - done, MSG_NOSIGNAL);
              if (w <= 0) return false;
              done += static_cast<size_t>(w);
            }
            return true;
          };
          while ((n = ::read(c, buf, sizeof buf)) > 0) {
            if (afterEnd) {
              all.append(buf, static_cast<size_t>(n));
            } else if (!sendAll(buf, static_cast<size_t>(n))) {
              break;
            }
          }
          sendAll(all.data(), all.size());
          ::close(c);
        }).detach();
      }
      ::close(listener);
    });
  }
  int accepted() const { return accepted_.load(); }
  ~EchoServers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  const bool afterEnd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> threads_;
};

// One run of the relay client as the desktop user; its report line. v2ray
// (like microsocks) ends both directions as soon as the application's side
// ends, so through it the client reads the whole echo before its half-close.
std::string runClient(const std::string& program, const std::string& address, uint16_t port, size_t bytes,
                      bool echo = true) {
  std::vector<std::string> argv = {program, address, std::to_string(port), std::to_string(bytes)};
  if (echo) argv.push_back("echo");
  RunResult r = run(argv, SpawnOptions{.uid = kUid});
  return r.out;
}

std::string field(const std::string& report, const std::string& name) {
  auto at = report.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return report.substr(at, report.find_first_of(" \n", at) - at);
}

// The reply came back whole: what was sent, in both directions.
void expectIntact(const std::string& report, size_t bytes) {
  EXPECT_EQ(field(report, "sent"), std::to_string(bytes)) << report;
  EXPECT_EQ(field(report, "received"), std::to_string(bytes)) << report;
  EXPECT_EQ(field(report, "received_hash"), field(report, "sent_hash")) << report;
  EXPECT_EQ(field(report, "end"), "eof") << report;
}

const DiagnosticEntry* entryFor(const EngineStatus& s, const std::string& rule, const std::string& destination) {
  const DiagnosticEntry* found = nullptr;
  for (const auto& e : s.entries) {
    if (e.ruleId == rule && e.destination == destination) found = &e;
  }
  return found;
}

class RelayCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addTestUser(kUid);
    // The snapshot's directory rules must name directories that exist.
    for (const char* dir : {"/tmp/apps/node", "/tmp/apps/dir", "/tmp/apps/blocked", "/tmp/apps/bad"})
      fs::create_directories(dir);
    mustRun("ip", {"link", "add", "relay0", "type", "dummy"});
    mustRun("ip", {"addr", "add", kServer4 + "/24", "dev", "relay0"});
    mustRun("ip", {"addr", "add", kServer6 + "/64", "dev", "relay0", "nodad"});
    mustRun("ip", {"link", "set", "relay0", "up"});
  }
  void TearDown() override {
    engine_.reset();
    runTool("ip", {"link", "del", "relay0"});
  }

  // Capture for a host process of the desktop user, relaying to the core on
  // 127.0.0.1:corePort; null (with the failure recorded) when it did not start.
  Engine* capture(uint16_t corePort) {
    host_ = spawn({"/bin/sleep", "600"}, SpawnOptions{.uid = kUid});
    EXPECT_TRUE(eventually([&] {
      auto id = readHost(host_.pid());
      return id.ok() && id->uid == kUid && id->executable.ends_with("/sleep");
    }));
    auto created = NewEngine(host_.pid(), kUid);
    if (!created.ok()) {
      ADD_FAILURE() << created.error().text();
      return nullptr;
    }
    engine_ = std::move(*created);
    auto snapshot = DecodeSnapshot(snapshotJson(corePort).dump());
    if (!snapshot.ok()) {
      ADD_FAILURE() << snapshot.error().text();
      return nullptr;
    }
    const std::string prepared = errorOf(engine_->Prepare(&*snapshot));
    const std::string activated = prepared.empty() ? errorOf(engine_->Activate(kRevision)) : "";
    if (!prepared.empty() || !activated.empty()) {
      ADD_FAILURE() << prepared << activated;
      return nullptr;
    }
    return engine_.get();
  }

  Child host_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(RelayCaptureTest, CarriesTheUsersConnectionsThroughTheCoreWithEachRulesCredentials) {
  const std::map<std::string, std::string> programs = {{"node", "/tmp/apps/node/relay_client"},
                                                       {"dir", "/tmp/apps/dir/sub/relay_client"},
                                                       {"blocked", "/tmp/apps/blocked/relay_client"},
                                                       {"bad", "/tmp/apps/bad/relay_client"},
                                                       {"other", "/tmp/apps/other/relay_client"}};
  for (const auto& [name, path] : programs) {
    fs::create_directories(fs::path(path).parent_path());
    installFixture("relay_client", path);
  }
  ::mkdir("/tmp/core", 0700);
  auto core = V2rayCore::start({{hex64(0x10), hex64(0x11), "node-app"}, {hex64(0x20), hex64(0x21), "dir-app"}},
                               "/tmp/core");
  ASSERT_TRUE(core);
  EchoServers servers(false);
  for (uint16_t port = 8001; port <= 8007; ++port) servers.listen(kServer4, port);
  servers.listen(kServer6, 8006);

  Engine* started = capture(core->port());
  ASSERT_NE(started, nullptr);
  Engine& engine = *started;
  const auto [tcpPort, udpPort] = engine.relayPorts();
  std::printf("relay listeners: tcp %u, udp %u (both families)\n", tcpPort, udpPort);
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  expectIntact(runClient(programs.at("node"), kServer4, 8001, 65536), 65536);
  std::printf("%.2f s: small transfer done: %s\n", since(), engine.Status().systemProtectionState.c_str());

  // A node rule naming the executable, and a directory rule: bulk both ways
  // with half-close, each through its own rule's credentials.
  expectIntact(runClient(programs.at("node"), kServer4, 8001, kBulk), kBulk);
  std::printf("%.2f s: bulk transfer done: %s %s\n", since(), engine.Status().systemProtectionState.c_str(),
              engine.Status().systemProtectionError.c_str());
  EXPECT_TRUE(core->waitForLogLine(kServer4 + ":8001", "[node-app]")) << core->accessLog();
  expectIntact(runClient(programs.at("dir"), kServer4, 8002, kBulk), kBulk);
  EXPECT_TRUE(core->waitForLogLine(kServer4 + ":8002", "[dir-app]")) << core->accessLog();
  // IPv6.
  expectIntact(runClient(programs.at("node"), kServer6, 8006, kBulk), kBulk);
  EXPECT_TRUE(core->waitForLogLine(kServer6, "[node-app]")) << core->accessLog();

  // Blocked: the connection never comes up. Unmatched: direct, not through
  // the core.
  EXPECT_NE(runClient(programs.at("blocked"), kServer4, 8003, 1024).find("connect_error="), std::string::npos);
  expectIntact(runClient(programs.at("other"), kServer4, 8004, 65536), 65536);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(core->accessLog().find(kServer4 + ":8004"), std::string::npos) << core->accessLog();
  EXPECT_EQ(core->accessLog().find(kServer4 + ":8003"), std::string::npos);

  // Credentials the core refuses: the application's connection is closed.
  const std::string refused = runClient(programs.at("bad"), kServer4, 8005, 4096);
  EXPECT_EQ(field(refused, "received"), "0") << refused;
  EngineStatus s = engine.Status();
  const DiagnosticEntry* bad = entryFor(s, "bad-cred", kServer4 + ":8005");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->error, "核心代理连接失败，已阻断该会话");
  const DiagnosticEntry* good = entryFor(s, "node-app", kServer4 + ":8001");
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->error, "");

  // A pause cuts a running relay; its entry says so.
  UniqueFd out;
  Child holding = spawn({programs.at("node"), kServer4, "8007", "hold"}, SpawnOptions{.uid = kUid, .captureStdout = &out});
  LineChannel lines(UniqueFd(), std::move(out));
  ASSERT_EQ(lines.readLine(20000), "connected");
  ASSERT_TRUE(core->waitForLogLine(kServer4 + ":8007", "[node-app]")) << core->accessLog();
  ASSERT_TRUE(eventually([&] { return engine.flows().trackedConnections() == 2; }, 10000));
  ASSERT_EQ(errorOf(engine.Pause()), "");
  // The 5 bytes may have come back before the pause; the line shows the end.
  const std::string cut = lines.readLine(20000);
  EXPECT_EQ(field(cut, "sent"), "5") << cut;
  EXPECT_NE(field(cut, "end"), "stalled") << cut;
  // The relay records the break once its copies see their closed sockets,
  // which may be just after the application saw its end.
  EXPECT_TRUE(eventually([&] {
    s = engine.Status();
    const DiagnosticEntry* paused = entryFor(s, "node-app", kServer4 + ":8007");
    return paused && paused->error == "TCP 转发已中断";
  })) << s.toJson()["diagnostics"].dump();
  EXPECT_TRUE(eventually([&] { return engine.flows().trackedConnections() == 0; }));

  // Resumed, new connections are relayed again.
  ASSERT_EQ(errorOf(engine.Activate(kRevision)), "");
  expectIntact(runClient(programs.at("dir"), kServer4, 8002, 65536), 65536);

  std::printf("\nstatus entries:\n");
  for (const auto& e : engine.Status().entries) std::printf("  %s\n", e.toJson().dump().c_str());
  std::printf("\nv2ray access log:\n%s\n", core->accessLog().c_str());

  ASSERT_EQ(errorOf(engine.Stop()), "");
  EXPECT_EQ(engine.relayRuntime(), nullptr);
  EXPECT_EQ(engine.flows().trackedConnections(), 0u);
  EXPECT_EQ(leftovers(), "");
}

// The relay listeners bind every address, yet take only what capture
// brought them: another local user, the desktop user's own uncaptured
// connection and a host on the network are all refused, while captured
// flows are still relayed.
TEST_F(RelayCaptureTest, TheRelayPortsTakeOnlyWhatCaptureBroughtThere) {
  constexpr uid_t kOther = 4849;
  addTestUser(kOther);
  const std::string program = "/tmp/apps/node/relay_client";
  const std::string stranger = "/tmp/apps/stranger/relay_client";
  for (const std::string& path : {program, stranger}) {
    fs::create_directories(fs::path(path).parent_path());
    installFixture("relay_client", path);
  }
  // A host on the network behind a veth pair.
  mustRun("ip", {"netns", "add", "lanhost"});
  mustRun("ip", {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", "lanhost"});
  mustRun("ip", {"addr", "add", "192.0.2.1/24", "dev", "lan0"});
  mustRun("ip", {"link", "set", "lan0", "up"});
  mustRun("ip", {"-n", "lanhost", "addr", "add", "192.0.2.2/24", "dev", "lan1"});
  mustRun("ip", {"-n", "lanhost", "link", "set", "lan1", "up"});
  mustRun("ip", {"-n", "lanhost", "link", "set", "lo", "up"});

  ::mkdir("/tmp/core", 0700);
  auto core = V2rayCore::start({{hex64(0x10), hex64(0x11), "node-app"}}, "/tmp/core");
  ASSERT_TRUE(core);
  EchoServers servers(false);
  servers.listen(kServer4, 8001);
  Engine* started = capture(core->port());
  ASSERT_NE(started, nullptr);
  const auto [tcpPort, udpPort] = started->relayPorts();
  const std::string port = std::to_string(tcpPort);

  struct Case {
    const char* who;
    std::vector<std::string> argv;
    uid_t uid;
  };
  const Case cases[] = {
      {"another user on loopback", {stranger, "127.0.0.1", port, "16"}, kOther},
      {"another user on IPv6 loopback", {stranger, "::1", port, "16"}, kOther},
      {"another user at the LAN address", {stranger, "192.0.2.1", port, "16"}, kOther},
      {"the desktop user, not captured", {program, "127.0.0.1", port, "16"}, kUid},
      {"a host on the LAN", {"/usr/bin/ip", "netns", "exec", "lanhost", stranger, "192.0.2.1", port, "16"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    RunResult r = run(c.argv, SpawnOptions{.uid = c.uid});
    EXPECT_NE(r.out.find("connect_error="), std::string::npos) << r.out << r.err;
  }

  expectIntact(runClient(program, kServer4, 8001, 65536), 65536);
  EXPECT_TRUE(core->waitForLogLine(kServer4 + ":8001", "[node-app]")) << core->accessLog();
  ASSERT_EQ(errorOf(started->Stop()), "");
  EXPECT_EQ(leftovers(), "");
  runTool("ip", {"netns", "del", "lanhost"});
}

TEST_F(RelayCaptureTest, AnApplicationThatHalfClosesStillReceivesTheWholeAnswer) {
  const std::string program = "/tmp/apps/node/relay_client";
  fs::create_directories(fs::path(program).parent_path());
  installFixture("relay_client", program);
  // Dante keeps the other direction open after a half-close (v2ray and
  // microsocks end both), so it is the core that shows the relay's part.
  ::mkdir("/tmp/core", 0700);
  auto core = DanteCore::start({{hex64(0x10), hex64(0x11)}}, "/tmp/core", freeLoopbackPort());
  ASSERT_TRUE(core);
  EchoServers servers(true);
  servers.listen(kServer4, 8001);
  Engine* started = capture(core->port());
  ASSERT_NE(started, nullptr);
  Engine& engine = *started;

  expectIntact(runClient(program, kServer4, 8001, kBulk, false), kBulk);
  EXPECT_TRUE(eventually([&] { return !core->lines({"pam.username%" + hex64(0x10), "198.51.100.1.8001"}).empty(); }))
      << core->log();
  ASSERT_EQ(errorOf(engine.Stop()), "");
  EXPECT_EQ(leftovers(), "");
}

// Packets handed to the netfilter queues of this network namespace so far
// (the sum of each queue's last packet id).
long queuedPackets() {
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long value = 0;
    for (int i = 0; i < 8 && fields >> value; ++i) {
    }
    total += value;
  }
  return total;
}

// Once a connection is on the relay, its packets after the SYN go there
// without passing the queue: a bulk transfer both ways costs the packet step
// one decision, not one per segment and acknowledgement.
TEST_F(RelayCaptureTest, ARelayedConnectionIsQueuedForItsSynOnlyWhileItsBytesFlowBothWays) {
  const std::string program = "/tmp/apps/node/relay_client";
  fs::create_directories(fs::path(program).parent_path());
  installFixture("relay_client", program);
  ::mkdir("/tmp/core", 0700);
  auto core = V2rayCore::start({{hex64(0x10), hex64(0x11), "node-app"}}, "/tmp/core");
  ASSERT_TRUE(core);
  EchoServers servers(false);
  servers.listen(kServer4, 8009);
  Engine* started = capture(core->port());
  ASSERT_NE(started, nullptr);
  Engine& engine = *started;
  // Every packet the program sends on its connection, relayed or queued.
  mustRun("nft", {"-f", "-"},
          "table inet relay_probe {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
          "  meta skuid " + std::to_string(kUid) + " ip daddr " + kServer4 +
              " tcp dport 8009 counter comment \"sent\"\n }\n}\n");

  const long queuedBefore = queuedPackets();
  expectIntact(runClient(program, kServer4, 8009, kBulk), kBulk);
  EXPECT_TRUE(core->waitForLogLine(kServer4 + ":8009", "[node-app]")) << core->accessLog();
  const long queued = queuedPackets() - queuedBefore;
  const std::string text = runTool("nft", {"list", "chain", "inet", "relay_probe", "out"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(counter packets (\d+) bytes (\d+))"))) << text;
  const long sent = std::stol(m[1]);
  std::printf("packets the program sent: %ld (%s bytes), queued: %ld\n", sent, m[2].str().c_str(), queued);
  // Two megabytes each way take dozens of segments and acknowledgements
  // even at loopback's 64 KiB; only the SYN (once more if it was resent)
  // is decided.
  EXPECT_GE(sent, 32);
  EXPECT_GE(queued, 1);
  EXPECT_LE(queued, 2);

  ASSERT_EQ(errorOf(engine.Stop()), "");
  runTool("nft", {"delete", "table", "inet", "relay_probe"});
  EXPECT_EQ(leftovers(), "");
}

// Packets of the probe table's rule `rule` ("relayed" or "direct").
long probeCount(const std::string& rule) {
  const std::string text = runTool("nft", {"list", "chain", "inet", "relay_probe", "out"});
  std::regex line(R"(counter packets (\d+) bytes \d+ comment ")" + rule + "\"");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stol(m[1]) : -1;
}

// A relayed connection whose relay session ends while the program still
// holds it (as when the relay breaks or the sweep ends it): the program's
// last packets, its ACK of the relay's FIN and the FIN it sends after
// closing the socket, belong to no program any more. Under the bypass
// fallback, deciding them as new flows would send them out directly.
TEST_F(RelayCaptureTest, LastPacketsAfterTheSessionEndedStayOnTheRelayPathWithoutALookupOrAnEntry) {
  const std::string program = "/tmp/apps/dir/bash";
  fs::create_directories("/tmp/apps/dir");
  installProgram("/bin/bash", program);
  ::mkdir("/tmp/core", 0700);
  auto core = V2rayCore::start({{hex64(0x20), hex64(0x21), "dir-app"}}, "/tmp/core");
  ASSERT_TRUE(core);
  EchoServers servers(false);
  servers.listen(kServer4, 8008);
  Engine* started = capture(core->port());
  ASSERT_NE(started, nullptr);
  Engine& engine = *started;
  const std::string closeNow = "/tmp/close-now";
  ASSERT_EQ(::mkfifo(closeNow.c_str(), 0666), 0);
  ::chmod(closeNow.c_str(), 0666);
  const std::string script = "exec 3<>/dev/tcp/" + kServer4 +
                             "/8008; echo hi >&3; read -r -u 3 line; echo \"got $line\"; "
                             "while read -r -u 3 _; do :; done; echo ended; read -r _ <" +
                             closeNow + "; exec 3>&-; echo closed; sleep 5";
  UniqueFd out;
  Child app = spawn({program, "-c", script}, SpawnOptions{.uid = kUid, .captureStdout = &out});
  LineChannel lines(UniqueFd(), std::move(out));
  ASSERT_EQ(lines.readLine(30000), "got hi");
  ASSERT_TRUE(core->waitForLogLine(kServer4 + ":8008", "[dir-app]")) << core->accessLog();

  const int lookups = gLookups8008.load();
  const EngineStatus before = engine.Status();
  EXPECT_EQ(lookups, 1);
  uint16_t appPort = 0;
  std::shared_ptr<relaySession> session = engine.flows().withFlows([&](FlowTable::View& view) {
    for (const auto& [key, decision] : view.flows) {
      if (key.destinationPort != 8008 || !decision->tcp) continue;
      appPort = key.sourcePort;
      return decision->tcp;
    }
    return std::shared_ptr<relaySession>();
  });
  ASSERT_TRUE(session);
  // The program's packets from here on, with the capture mark or without.
  // Those of a closed socket carry no uid: the connection's ports name them.
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", KernelCapture::journal(engine).Mark);
  const std::string match = "ip daddr " + kServer4 + " tcp sport " + std::to_string(appPort) + " tcp dport 8008 ";
  mustRun("nft", {"-f", "-"},
          "table inet relay_probe {\n chain out {\n  type filter hook output priority 0; policy accept;\n  " + match +
              "meta mark " + mark + " counter comment \"relayed\"\n  " + match + "meta mark != " + mark +
              " counter comment \"direct\"\n }\n}\n");

  // The session ends through its own close, as a broken relay's does.
  session->close();
  session.reset();
  EXPECT_EQ(lines.readLine(30000), "ended");
  {
    UniqueFd fifo(::open(closeNow.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    ASSERT_EQ(::write(fifo.get(), "\n", 1), 1);
  }
  EXPECT_EQ(lines.readLine(30000), "closed");
  // The FIN sent after the socket was closed reaches the relay path.
  EXPECT_TRUE(eventually([&] { return probeCount("relayed") > 0; }, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const EngineStatus after = engine.Status();
  std::printf("late packets: relayed %ld, direct %ld, lookups %d -> %d, owner_lookup_failures %llu -> %llu\n",
              probeCount("relayed"), probeCount("direct"), lookups, gLookups8008.load(),
              static_cast<unsigned long long>(before.ownerFailures),
              static_cast<unsigned long long>(after.ownerFailures));
  EXPECT_EQ(gLookups8008.load(), lookups);
  EXPECT_EQ(after.ownerFailures, before.ownerFailures);
  EXPECT_EQ(probeCount("direct"), 0);
  std::vector<std::string> entries;
  for (const auto& e : after.entries) {
    if (e.destination == kServer4 + ":8008") entries.push_back(e.ruleId);
  }
  EXPECT_EQ(entries, std::vector<std::string>{"dir-app"}) << after.toJson()["diagnostics"].dump();

  app.kill(SIGKILL);
  app.wait();
  ASSERT_EQ(errorOf(engine.Stop()), "");
  runTool("nft", {"delete", "table", "inet", "relay_probe"});
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
