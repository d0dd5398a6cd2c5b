// The TCP relay on the real kernel, without the capture table: decisions are
// put in the engine's flow map as the packet step would, and the application
// connects straight to the transparent listener from the very 5-tuple the
// decision names. The core is the fault core (an echo behind a real SOCKS5
// handshake, or one that resets mid-stream).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apptraffic/decision/flow_expiry_linux.h"
#include "apptraffic/decision/owner_linux.h"
#include "tests/apptraffic/relay_engine.h"
#include "tests/support/cores.h"
#include "tests/support/flow_access.h"

namespace velnor {
namespace {

using test::FaultCore;
using test::hex64;

int openDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// An application socket bound to a port of its own, not yet connected.
struct App {
  UniqueFd fd;
  uint16_t port = 0;
};

App boundApp() {
  App app;
  app.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  EXPECT_EQ(::bind(app.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(app.fd.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
  app.port = ntohs(a.sin_port);
  return app;
}

bool connectTo(const App& app, uint16_t port) {
  sockaddr_in a = loopback(port);
  return ::connect(app.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Reads until the end; -1 for an error other than a reset.
long readToEnd(int fd, std::string* into = nullptr, int timeoutMs = 20000) {
  long total = 0;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return total;
    if (n < 0) return -1;
    if (into) into->append(buf, static_cast<size_t>(n));
    total += n;
  }
}

class RelayTcpTest : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    core = FaultCore::start(mode);
    ASSERT_TRUE(core);
    engine = test::routingRelayEngine(core->port());
    ASSERT_TRUE(engine);
    listenerPort = engine->relayPorts().first;
    ASSERT_NE(listenerPort, 0);
  }

  FlowKey keyFor(const App& app) const {
    FlowKey key;
    key.source = *netaddr::Address::parse("127.0.0.1");
    key.sourcePort = app.port;
    key.destination = *netaddr::Address::parse("127.0.0.1");
    key.destinationPort = listenerPort;
    key.protocol = kProtocolTCP;
    return key;
  }

  std::shared_ptr<flowDecision> decide(const App& app, const std::string& action = "node") {
    auto decision = std::make_shared<flowDecision>();
    decision->route = test::routeWith(hex64(0x51), hex64(0x52));
    decision->route.action = action;
    decision->route.blocked = action == "block";
    decision->route.bypass = action == "bypass";
    decision->last = std::chrono::steady_clock::now();
    test::remember(engine->flows(), keyFor(app), decision);
    return decision;
  }

  // A running relay for `app`: decided, connected, five bytes echoed back.
  void relayHello(const App& app) {
    decide(app);
    ASSERT_TRUE(connectTo(app, listenerPort));
    ASSERT_EQ(::send(app.fd.get(), "hello", 5, MSG_NOSIGNAL), 5);
    char echo[5];
    pollfd p{app.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::read(app.fd.get(), echo, 5), 5);
  }

  std::unique_ptr<FaultCore> core;
  std::unique_ptr<Engine> engine;
  uint16_t listenerPort = 0;
};

TEST_F(RelayTcpTest, RelaysBothWaysAndAHalfClosedApplicationStillGetsTheAnswer) {
  start("ok");
  App app = boundApp();
  auto decision = decide(app);
  ASSERT_TRUE(connectTo(app, listenerPort));

  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::thread writer([&] {
    size_t done = 0;
    while (done < sent.size()) {
      ssize_t n = ::send(app.fd.get(), sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The core echoes and ends only after this FIN has reached it.
    ::shutdown(app.fd.get(), SHUT_WR);
  });
  std::string received;
  EXPECT_EQ(readToEnd(app.fd.get(), &received), static_cast<long>(sent.size()));
  writer.join();
  EXPECT_TRUE(received == sent) << "the echo differs";

  EXPECT_NE(core->nextReport().find("request=05010001" "7f000001"), std::string::npos)
      << "CONNECT to the application's destination";
  // The ended relay forgot its decision and its connections.
  EXPECT_TRUE(test::eventually([&] { return test::decisionOf(engine->flows(), keyFor(app)) == nullptr; }));
  EXPECT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }));
  EXPECT_EQ(decision->tcp, nullptr);
}

// Closing a session forgets its flow's decision, and with it the way the
// application's acknowledgements reach the relay: the session must last
// until the application has acknowledged the whole answer.
TEST_F(RelayTcpTest, ASessionLastsUntilTheApplicationHasAcknowledgedTheWholeAnswer) {
  start("ok");
  App app = boundApp();
  const int small = 16384;  // the answer waits in the relay's socket, not the application's
  ASSERT_EQ(::setsockopt(app.fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  decide(app);
  ASSERT_TRUE(connectTo(app, listenerPort));
  const std::string sent(512 << 10, 'a');
  std::thread writer([&] {
    for (size_t done = 0; done < sent.size();) {
      ssize_t n = ::send(app.fd.get(), sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(app.fd.get(), SHUT_WR);
  });
  // The core has echoed everything and ended; the relay has copied it on.
  EXPECT_NE(core->nextReport(), "");
  writer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(test::decisionOf(engine->flows(), keyFor(app)), nullptr) << "closed before the answer was delivered";

  EXPECT_EQ(readToEnd(app.fd.get()), static_cast<long>(sent.size()));
  EXPECT_TRUE(test::eventually([&] { return test::decisionOf(engine->flows(), keyFor(app)) == nullptr; }));
  EXPECT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }));
}

// How a relayed connection's end is told in its diagnostic entry. A program
// that sent everything, read its answer and closed its socket has finished:
// when the flow sweep then closes the session whose answer direction still
// waits on the core, no failure is reported. A session cut while its program
// still holds the socket (a pause) is reported as broken.
TEST_F(RelayTcpTest, AProgramThatClosedItsSocketEndsItsRelayWithoutAFailure) {
  struct Case {
    const char* name;
    bool programCloses;  // else the relay is paused under it
    const char* error;
  };
  const Case cases[] = {{"the program closed its socket", true, ""},
                        {"paused while the program holds its socket", false, "TCP 转发已中断"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("linger");
    App app = boundApp();
    // This process owns the application's socket, found the way the packet
    // step finds it, and its decision gets a diagnostic entry.
    struct stat st {};
    ASSERT_EQ(::fstat(app.fd.get(), &st), 0);
    auto owner = scanSocketOwners(st.st_ino, ::getuid());
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    auto fresh = std::make_shared<flowDecision>();
    fresh->owner = *owner;
    fresh->last = std::chrono::steady_clock::now();
    const uint64_t generation = engine->flows().withFlows([](FlowTable::View& view) { return view.generation; });
    auto remembered = engine->flows().remember(keyFor(app), fresh, true, generation, 0);
    ASSERT_NE(remembered.inForce, nullptr);
    const std::string eventId = remembered.inForce->diagnosticID;
    ASSERT_FALSE(eventId.empty());

    ASSERT_TRUE(connectTo(app, listenerPort));
    ASSERT_EQ(::send(app.fd.get(), "hello", 5, MSG_NOSIGNAL), 5);
    char echo[5];
    pollfd p{app.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::read(app.fd.get(), echo, 5), 5);
    std::weak_ptr<relaySession> session = engine->flows().withFlows(
        [&](FlowTable::View& view) { return std::weak_ptr<relaySession>(view.flows.at(keyFor(app))->tcp); });
    ASSERT_FALSE(session.expired());

    if (c.programCloses) {
      app.fd.reset();
      // The core saw the program's end and keeps its own end open.
      EXPECT_NE(core->nextReport().find("request="), std::string::npos);
      FlowTable::SweepScratch scratch;
      engine->flows().sweepFlows(std::chrono::steady_clock::now(), scratch);
    } else {
      ASSERT_TRUE(engine->Pause().ok());
    }
    // Both copies have ended once nothing holds the session any more.
    EXPECT_TRUE(test::eventually([&] { return session.expired(); }));
    EXPECT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }));
    const auto entries = engine->flows().entries();
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.eventId == eventId; });
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(entry->error, c.error);
    ASSERT_TRUE(engine->Stop().ok());
    engine.reset();
    core.reset();
  }
}

// Descriptors of this process that are sockets without close-on-exec.
std::vector<std::string> socketsInheritedByPrograms() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:", 0) != 0) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0 && (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) == 0)
        found.push_back(entry.path().filename().string() + " " + target);
    }
  }
  return found;
}

// A program the helper starts later must not keep a relay's connection or
// listener alive.
TEST_F(RelayTcpTest, NoSocketOfARunningRelayIsInheritedByPrograms) {
  start("ok");
  App app = boundApp();
  ASSERT_NO_FATAL_FAILURE(relayHello(app));
  ASSERT_EQ(engine->flows().trackedConnections(), 2u);
  EXPECT_EQ(socketsInheritedByPrograms(), std::vector<std::string>());
}

TEST_F(RelayTcpTest, ConnectionsWithoutAUsableDecisionAreClosedAtOnce) {
  start("ok");
  for (const char* action : {"", "bypass", "block"}) {
    SCOPED_TRACE(*action ? action : "no decision");
    App app = boundApp();
    std::shared_ptr<flowDecision> decision;
    if (*action) decision = decide(app, action);
    ASSERT_TRUE(connectTo(app, listenerPort));
    EXPECT_EQ(readToEnd(app.fd.get(), nullptr, 5000), 0);
    if (decision) {
      EXPECT_EQ(decision->tcp, nullptr);
      EXPECT_EQ(test::decisionOf(engine->flows(), keyFor(app)), decision) << "the decision stays";
    }
  }
  EXPECT_EQ(engine->flows().trackedConnections(), 0u);
}

// A relay session of its own already hangs off the decision.
struct HeldSession : relaySession {
  int closes = 0;
  void close() override { ++closes; }
};

TEST_F(RelayTcpTest, ADecisionWithASessionGetsNoSecond) {
  start("ok");
  App app = boundApp();
  decide(app);
  auto held = std::make_shared<HeldSession>();
  test::attachTcp(engine->flows(), keyFor(app), held);
  ASSERT_TRUE(connectTo(app, listenerPort));
  EXPECT_EQ(readToEnd(app.fd.get(), nullptr, 5000), 0);
  auto decision = test::decisionOf(engine->flows(), keyFor(app));
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->tcp, held);
  EXPECT_EQ(held->closes, 0);
}

TEST_F(RelayTcpTest, ACoreThatBreaksOffOrRefusesClosesTheApplicationsConnection) {
  for (const char* mode : {"midclose", "badauth", "rep5"}) {
    SCOPED_TRACE(mode);
    start(mode);
    App app = boundApp();
    decide(app);
    ASSERT_TRUE(connectTo(app, listenerPort));
    ASSERT_EQ(::send(app.fd.get(), "hello", 5, MSG_NOSIGNAL), 5);
    // No FIN from the application: only the relay can end this.
    EXPECT_GE(readToEnd(app.fd.get(), nullptr, 10000), 0);
    EXPECT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }));
    EXPECT_TRUE(test::eventually([&] { return test::decisionOf(engine->flows(), keyFor(app)) == nullptr; }));
    ASSERT_TRUE(engine->Stop().ok());
  }
}

TEST_F(RelayTcpTest, PauseCutsRunningRelaysAndStopLeavesNothing) {
  start("ok");
  App app = boundApp();
  ASSERT_NO_FATAL_FAILURE(relayHello(app));
  EXPECT_EQ(engine->flows().trackedConnections(), 2u) << "the application's and the core's";

  ASSERT_TRUE(engine->Pause().ok());
  EXPECT_GE(readToEnd(app.fd.get(), nullptr, 5000), 0) << "the relay ended";
  EXPECT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }));

  const int before = openDescriptors();
  ASSERT_TRUE(engine->Activate(test::kRelayRevision).ok());
  ASSERT_TRUE(engine->Stop().ok());
  EXPECT_EQ(engine->relayRuntime(), nullptr);
  EXPECT_LE(openDescriptors(), before - 4) << "both listeners and both UDP sockets closed";
}

// With every descriptor the process may open taken, connections that arrive
// wait in the listener's backlog: the accept failures are counted, routing
// stays on, and once descriptors are free again the waiting connections are
// relayed.
TEST_F(RelayTcpTest, ConnectionsArrivingWhileDescriptorsRunOutWaitAndRoutingStaysOn) {
  start("ok");
  std::vector<App> apps;
  for (int i = 0; i < 4; ++i) {
    apps.push_back(boundApp());
    decide(apps.back());
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlimit low{static_cast<rlim_t>(openDescriptors() + 64), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);

  for (const App& app : apps) {
    ASSERT_TRUE(connectTo(app, listenerPort));
    ASSERT_EQ(::send(app.fd.get(), "x", 1, MSG_NOSIGNAL), 1);
  }
  const bool counted = test::eventually([&] { return engine->Status().descriptorShortages >= 2; }, 5000);
  EngineStatus during = engine->Status();
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(during.active && !during.paused);
  EXPECT_EQ(during.systemProtectionError, "");
  EXPECT_EQ(during.error, "");

  for (const App& app : apps) {
    pollfd p{app.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "relayed once descriptors were free";
    char c;
    ASSERT_EQ(::read(app.fd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
  EngineStatus after = engine->Status();
  EXPECT_TRUE(after.active && !after.paused);
  EXPECT_EQ(after.systemProtectionError, "");
  EXPECT_EQ(after.error, "");
}

// 3072 tracked connections are 1536 relays. The next admitted connection is
// closed; after the flood, descriptors and memory come back.
TEST_F(RelayTcpTest, AFloodStopsAtTheTrackedLimitAndLeavesNothingBehind) {
  start("ok");
  // Warm up the runtime's threads and allocator with one relay.
  {
    App app = boundApp();
    decide(app);
    ASSERT_TRUE(connectTo(app, listenerPort));
    ::shutdown(app.fd.get(), SHUT_WR);
    readToEnd(app.fd.get());
    ASSERT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }));
  }
  const int fdsBefore = openDescriptors();
  const long rssBefore = residentKiB();

  constexpr size_t kRelays = kMaxTrackedConnections / 2;
  std::vector<App> apps;
  for (size_t i = 0; i < kRelays; ++i) {
    apps.push_back(boundApp());
    decide(apps.back());
    ASSERT_TRUE(connectTo(apps.back(), listenerPort)) << i;
    ASSERT_EQ(::send(apps.back().fd.get(), "x", 1, MSG_NOSIGNAL), 1);
  }
  // Every relay is up once its echo came back.
  for (auto& app : apps) {
    pollfd p{app.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char c;
    ASSERT_EQ(::read(app.fd.get(), &c, 1), 1);
  }
  EXPECT_EQ(engine->flows().trackedConnections(), kMaxTrackedConnections);
  const int fdsFull = openDescriptors();

  App extra = boundApp();
  decide(extra);
  ASSERT_TRUE(connectTo(extra, listenerPort));
  EXPECT_EQ(readToEnd(extra.fd.get(), nullptr, 10000), 0) << "closed: the set is full";
  EXPECT_EQ(engine->flows().trackedConnections(), kMaxTrackedConnections);
  extra.fd.reset();

  for (auto& app : apps) ::shutdown(app.fd.get(), SHUT_WR);
  for (auto& app : apps) readToEnd(app.fd.get());
  apps.clear();
  EXPECT_TRUE(test::eventually([&] { return engine->flows().trackedConnections() == 0; }, 30000));
  EXPECT_TRUE(test::eventually([&] { return openDescriptors() <= fdsBefore; }, 10000))
      << openDescriptors() << " descriptors after, " << fdsBefore << " before";
  const long rssAfter = residentKiB();
  std::printf("flood of %zu relays: descriptors %d before, %d full, %d after; RSS %ld KiB before, %ld KiB after\n",
              kRelays, fdsBefore, fdsFull, openDescriptors(), rssBefore, rssAfter);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine, so resident memory
  // says nothing about leaks there (its leak checker does).
  EXPECT_LT(rssAfter, rssBefore + 16 * 1024) << "memory came back within 16 MiB";
#endif
}

}  // namespace
}  // namespace velnor
