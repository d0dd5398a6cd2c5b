// The relays' SOCKS5 client against real cores: v2ray with one account per
// rule (its access log names the rule whose credentials were used),
// microsocks, and the fault core for everything a core can do wrong. Also the
// socket option hook and the tracked-connection set, on the real kernel.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>

#include "apptraffic/relay/core_listener_linux.h"
#include "tests/apptraffic/relay_engine.h"
#include "tests/support/cores.h"

namespace velnor {
namespace {

using test::dialOnRuntime;
using test::FaultCore;
using test::hex64;
using test::routeWith;
using test::routingRelayEngine;

// Dials cores through a running relay engine and checks both ends of the attempt: the result or
// error text the caller gets, and, with the fault core, the bytes that arrived there. A dial
// connects first; who holds the core's end and whether the tracked set admits the connection are
// settled before the first SOCKS byte goes out. A successful dial leaves its connection tracked
// until the caller untracks it, while a failed one leaves nothing tracked. The fault core's report
// comes after the connection has ended, so a test has to untrack, pause or fail the dial before it
// asks for one. The socket option hook is tested on bare sockets, without an engine.
const SocksAddress kDestination = socksAddress(*netaddr::Address::parse("192.0.2.10"), 8080);
const std::string kDestinationHex = "05010001c000020a1f90";

// Skips "." and ".." by their leading dot. The descriptor opendir itself holds is counted too, but
// in every call alike, so two counts can be compared while a single one is one too high.
int openDescriptors() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// A failed read gives -1, which none of the expected option values equals, so an unreadable option
// shows up as a mismatch and needs no check of its own.
int intOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, option, &value, &length) != 0) return -1;
  return value;
}

// --- socketControl -----------------------------------------------------------

TEST(SocketControlTest, SetsTheOptionsOfEachRelaySocketKind) {
  // One row is one way the relay opens a socket. The two flags go to the hook as they are, and the
  // expected options are worked out from them below.
  struct Case {
    int family, type;
    const char* network;
    bool transparent, originalDestination;
  };
  const Case cases[] = {
      {AF_INET, SOCK_STREAM, "tcp4", false, false},  // to the core
      {AF_INET, SOCK_STREAM, "tcp4", true, false},   // TCP listener
      {AF_INET6, SOCK_STREAM, "tcp6", true, false},
      {AF_INET, SOCK_DGRAM, "udp4", true, true},     // UDP listener
      {AF_INET6, SOCK_DGRAM, "udp6", true, true},
      {AF_INET, SOCK_DGRAM, "udp4", false, false},   // UDP to the core
      {AF_INET6, SOCK_DGRAM, "udp6", true, false},   // reply socket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + (c.transparent ? " transparent" : "") + (c.originalDestination ? " origdst" : ""));
    // A fresh socket for each row, so that no option set for an earlier row can satisfy a later
    // one.
    UniqueFd fd(::socket(c.family, c.type | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    // socketControl only builds the hook; the options are set when the result is called with a
    // descriptor and the network name. The name has to fit the socket's family, since it decides
    // between the IPv4 and the IPv6 options.
    ASSERT_TRUE(socketControl(0x5a5a0001, c.transparent, c.originalDestination)(fd.get(), c.network).ok());
    // The kernel hands the mark back through a signed int; the cast compares it as the unsigned
    // value that was set.
    EXPECT_EQ(static_cast<uint32_t>(intOption(fd.get(), SOL_SOCKET, SO_MARK)), 0x5a5a0001u);
    // SO_REUSEADDR goes with transparency: the sockets towards the core must keep the default of
    // 0.
    EXPECT_EQ(intOption(fd.get(), SOL_SOCKET, SO_REUSEADDR), c.transparent ? 1 : 0);
    if (c.family == AF_INET6) {
      EXPECT_EQ(intOption(fd.get(), IPPROTO_IPV6, IPV6_TRANSPARENT), c.transparent ? 1 : 0);
      // An IPv6 socket with IPV6_V6ONLY takes no IPv4 traffic, so an IPv4 socket can be bound to
      // the same port beside it.
      EXPECT_EQ(intOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY), c.transparent ? 1 : 0);
      EXPECT_EQ(intOption(fd.get(), IPPROTO_IPV6, IPV6_RECVORIGDSTADDR), c.originalDestination ? 1 : 0);
    } else {
      EXPECT_EQ(intOption(fd.get(), IPPROTO_IP, IP_TRANSPARENT), c.transparent ? 1 : 0);
      // Without this option a UDP receiver is not told which address and port a datagram was first
      // sent to. The rows with the flag off check that the hook does not set it unasked.
      EXPECT_EQ(intOption(fd.get(), IPPROTO_IP, IP_RECVORIGDSTADDR), c.originalDestination ? 1 : 0);
    }
  }
}

TEST(SocketControlTest, ReportsTheFirstOptionThatFails) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  // A pipe end is a valid descriptor but no socket, so the very first setsockopt fails. That the
  // error names SO_MARK shows that the mark comes before the other options.
  auto notSocket = socketControl(1, true, true)(reader.get(), "tcp4");
  ASSERT_FALSE(notSocket.ok());
  EXPECT_EQ(notSocket.error().text(), "setsockopt SO_MARK: socket operation on non-socket");
  EXPECT_EQ(notSocket.error().code(), ENOTSOCK);

  // An IPv4 socket hooked as "tcp6" fails at the first IPv6 option, after
  // the mark and SO_REUSEADDR were set.
  UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto wrongFamily = socketControl(7, true, false)(v4.get(), "tcp6");
  ASSERT_FALSE(wrongFamily.ok());
  // rfind with position 0 matches only at the start of the text, so the test fixes the name of the
  // failing option and leaves the system's wording after it open.
  EXPECT_EQ(wrongFamily.error().text().rfind("setsockopt IPV6_TRANSPARENT: ", 0), 0u) << wrongFamily.error().text();
  // A failing hook does not undo what it has already set. A socket whose hook failed is half
  // configured and should be closed, not used.
  EXPECT_EQ(intOption(v4.get(), SOL_SOCKET, SO_MARK), 7);

  auto missing = socketControl(1, false, false)(-1, "tcp4");
  ASSERT_FALSE(missing.ok());
}

// --- dialSOCKS against real cores ----------------------------------------------

TEST(DialSocksTest, V2rayRoutesEachRulesCredentialsToItsOwnOutbound) {
  char dir[] = "/tmp/v2rayXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The usernames and the passwords differ between the two accounts, and each tag is the name the
  // access log shows for the rule.
  std::vector<test::CoreAccount> accounts = {{hex64(0x11), hex64(0x12), "rule-1"}, {hex64(0x21), hex64(0x22), "rule-2"}};
  auto core = test::V2rayCore::start(accounts, dir);
  ASSERT_TRUE(core);
  // A target the core can reach, so its access log records the connection.
  UniqueFd target(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the kernel picks a free one; getsockname below reads it back for
  // the destination.
  ASSERT_EQ(::bind(target.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody ever accepts on this socket. The kernel completes connections into the backlog, which
  // is enough for the core to reach its target.
  ASSERT_EQ(::listen(target.get(), 16), 0);
  ASSERT_EQ(::getsockname(target.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t targetPort = ntohs(address.sin_port);
  const SocksAddress destination = socksAddress(*netaddr::Address::parse("127.0.0.1"), targetPort);

  auto engine = routingRelayEngine(core->port());
  ASSERT_TRUE(engine);
  // The second account is dialed first, so a core or client that merely went through the rules in
  // order, or always used the first, would log the wrong tag.
  for (const auto& account : {accounts[1], accounts[0]}) {
    auto dialed = dialOnRuntime(*engine, core->port(), routeWith(account.username, account.password), destination);
    ASSERT_TRUE(dialed.ok()) << dialed.error().text();
    EXPECT_EQ(dialed->boundAddress, *netaddr::Address::parse("127.0.0.1"));
    EXPECT_EQ(engine->flows().trackedConnections(), 1u);
    EXPECT_TRUE(core->waitForLogLine("127.0.0.1:" + std::to_string(targetPort), "[" + account.tag + "]"))
        << core->accessLog();
    // The count drops to 0 here although dialed still holds the connection: leaving the tracked
    // set depends on untrack, not on the last reference going away.
    engine->flows().untrack(dialed->connection);
    EXPECT_EQ(engine->flows().trackedConnections(), 0u);
  }

  // A known username with another password, so it is the pair that has to match. The failed dial
  // must not leave its connection in the tracked set.
  auto wrong = dialOnRuntime(*engine, core->port(), routeWith(hex64(0x11), hex64(0x99)), destination);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "core bridge authentication failed");
  EXPECT_EQ(engine->flows().trackedConnections(), 0u);
  ASSERT_TRUE(engine->Stop().ok());
}

TEST(DialSocksTest, MicrosocksAcceptsTheRulesCredentials) {
  auto core = test::MicrosocksCore::start(hex64(0x31), hex64(0x32));
  ASSERT_TRUE(core);
  auto engine = routingRelayEngine(core->port());
  ASSERT_TRUE(engine);
  // microsocks dials first: a reachable target is its own SOCKS port.
  const SocksAddress destination = socksAddress(*netaddr::Address::parse("127.0.0.1"), core->port());
  auto dialed = dialOnRuntime(*engine, core->port(), routeWith(hex64(0x31), hex64(0x32)), destination);
  ASSERT_TRUE(dialed.ok()) << dialed.error().text();
  engine->flows().untrack(dialed->connection);
  // The engine, port and destination are those of the dial that just succeeded; only the password
  // differs, so nothing else can explain the refusal.
  auto wrong = dialOnRuntime(*engine, core->port(), routeWith(hex64(0x31), hex64(0x33)), destination);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "core bridge authentication failed");
}

TEST(DialSocksTest, EveryMisbehaviourOfTheCoreEndsTheDialWithItsText) {
  struct Case {
    const char* mode;
    const char* error;
    // Whether the core may have seen the username and password by the time the dial failed. It is
    // false where the core never chose password authentication.
    bool credentialsSent;
  };
  const Case cases[] = {
      {"method0", "core bridge requires authentication", false},
      {"badauth", "core bridge authentication failed", true},
      {"rep5", "core bridge request rejected", true},
      {"atyp3", "invalid core bridge endpoint", true},
      {"shortbind", "End of file", true},  // the read error itself
      {"silent", "core bridge requires authentication", false},  // at the 5 s deadline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each mode gets its own core and engine, so the tracked count and the next report can only
    // belong to this row's dial.
    auto core = FaultCore::start(c.mode);
    ASSERT_TRUE(core);
    auto engine = routingRelayEngine(core->port());
    ASSERT_TRUE(engine);
    auto dialed = dialOnRuntime(*engine, core->port(), routeWith(hex64(0x41), hex64(0x42)), kDestination);
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().text(), c.error);
    EXPECT_EQ(engine->flows().trackedConnections(), 0u);
    // The core reports a connection only once the helper closed it.
    const std::string report = core->nextReport();
    // 05 is the version, 01 the number of methods offered and 02 username and password. Since "no
    // authentication" is never offered, a core that picks it in mode method0 is refused.
    EXPECT_NE(report.find("greeting=050102"), std::string::npos) << report;
    // hex64 values are 64 characters long, hence the two lengths. Comparing with the flag checks
    // both directions: credentials that should have been sent, and credentials that must not have
    // been.
    EXPECT_EQ(report.find("ulen=64 plen=64") != std::string::npos, c.credentialsSent) << report;
    ASSERT_TRUE(engine->Stop().ok());
  }
}

TEST(DialSocksTest, CredentialsOfUpTo255BytesAreSentLongerOnesNever) {
  auto core = FaultCore::start("ok");
  ASSERT_TRUE(core);
  auto engine = routingRelayEngine(core->port());
  ASSERT_TRUE(engine);
  // SOCKS5 password authentication carries each length in one byte, so 255 is the most it can
  // state; 256 would wrap to 0.
  const std::string longest(255, 'k'), tooLong(256, 'k');

  auto dialed = dialOnRuntime(*engine, core->port(), routeWith(longest, longest), kDestination);
  ASSERT_TRUE(dialed.ok()) << dialed.error().text();
  EXPECT_EQ(dialed->boundPort, 4242);
  // Must come before nextReport. The core reports once the connection has ended, and dialed still
  // holds it, so it is untrack that ends it.
  engine->flows().untrack(dialed->connection);
  std::string report = core->nextReport();
  EXPECT_NE(report.find("ulen=255 plen=255"), std::string::npos) << report;
  EXPECT_NE(report.find("request=" + kDestinationHex), std::string::npos) << report;

  // Each limit is broken once for the username and once for the password, with the other half
  // valid: first too long, then empty.
  const std::pair<std::string, std::string> refused[] = {{tooLong, "p"}, {"u", tooLong}, {"", "p"}, {"u", ""}};
  for (const auto& [user, pass] : refused) {
    auto failed = dialOnRuntime(*engine, core->port(), routeWith(user, pass), kDestination);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "invalid bridge authentication");
    report = core->nextReport();
    // The credentials are checked after the greeting has gone out, so the core sees the method
    // offer but no authentication message, which it reports as a length of -1.
    EXPECT_NE(report.find("greeting=050102 ulen=-1"), std::string::npos) << report;
    EXPECT_NE(report.find("after=0"), std::string::npos) << "nothing after the greeting: " << report;
  }
  EXPECT_EQ(engine->flows().trackedConnections(), 0u);
}

TEST(DialSocksTest, NoCoreListeningIsAConnectFailure) {
  // Nothing is started on this port, so the connect itself is refused and no SOCKS byte is
  // exchanged.
  const uint16_t port = test::freeLoopbackPort();
  auto engine = routingRelayEngine(port);
  ASSERT_TRUE(engine);
  auto dialed = dialOnRuntime(*engine, port, routeWith(hex64(1), hex64(2)), kDestination);
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().text(), "core bridge connection failed");
}

// The credentials go only to a core port held by root or the desktop user:
// while the core is stopped, another user may bind its port.
TEST(DialSocksTest, CredentialsGoOnlyToACorePortOfRootOrTheDesktopUser) {
  constexpr uid_t kDesktop = 4200, kOther = 4300;
  test::addTestUser(kDesktop, "desk");
  test::addTestUser(kOther, "other");
  test::SpawnOptions asDesktop;
  asDesktop.uid = kDesktop;
  asDesktop.gid = kDesktop;
  test::Child host = test::spawn({"/bin/sleep", "300"}, asDesktop);
  // The spawned process may still be changing its user when spawn returns. The engine is given
  // this process and kDesktop together, so wait until /proc shows it under that user.
  ASSERT_TRUE(test::eventually([&] {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(host.pid())).c_str(), &st) == 0 && st.st_uid == kDesktop;
  }));
  struct Case {
    const char* name;
    uid_t coreUid;
    bool trusted;
  };
  const Case cases[] = {{"root", 0, true}, {"desktop user", kDesktop, true}, {"another user", kOther, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = FaultCore::start("ok", c.coreUid);
    ASSERT_TRUE(core);
    auto engine = routingRelayEngine(core->port(), host.pid(), kDesktop);
    ASSERT_TRUE(engine);
    auto dialed = dialOnRuntime(*engine, core->port(), routeWith(hex64(0x51), hex64(0x52)), kDestination);
    // An assertion, because the branches below read either the connection or the error, and only
    // one of them exists.
    ASSERT_EQ(dialed.ok(), c.trusted) << (dialed.ok() ? "" : dialed.error().text());
    if (dialed.ok()) {
      engine->flows().untrack(dialed->connection);
    } else {
      // The same text as when nobody listens: the caller cannot tell a foreign core from a missing
      // one.
      EXPECT_EQ(dialed.error().text(), "core bridge connection failed");
    }
    const std::string report = core->nextReport();
    EXPECT_EQ(report.find("ulen=64 plen=64") != std::string::npos, c.trusted) << report;
    // Even the greeting is withheld from another user's core. It still reports a connection,
    // because the check needs an established one to look at and so comes after the connect.
    EXPECT_EQ(report.find("greeting=050102") != std::string::npos, c.trusted) << report;
    EXPECT_EQ(engine->flows().trackedConnections(), 0u);
    ASSERT_TRUE(engine->Stop().ok());
  }
}

// The kernel names the user of the socket at the core's end of a connection,
// before and after the core accepted it: the user who opened the listener,
// then the one whose socket accepted. A socket opened while the thread's
// file-system user is another takes that user, as a core run by that user.
TEST(DialSocksTest, TheCoresEndOfAConnectionNamesItsUser) {
  struct Case {
    const char* name;
    uid_t listenerUid;
    bool accepted;
  };
  const Case cases[] = {{"root's, waiting", 0, false},
                        {"root's, accepted", 0, true},
                        {"another user's, waiting", 4301, false},
                        {"another user's, accepted", 4301, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setfsuid(c.listenerUid);
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setfsuid(0);
    // Checked only after the file-system user is back to 0, so a failing assertion cannot leave
    // the test thread running as the other user.
    ASSERT_TRUE(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Succeeds before any accept, since the kernel finishes the handshake for a listening socket.
    // That gives the "waiting" rows an established connection no process has taken yet.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    UniqueFd server;
    if (c.accepted) {
      ::setfsuid(c.listenerUid);
      // The accepted socket is a new one and takes its user at the accept, which is why the
      // file-system user is switched again around this call.
      server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ::setfsuid(0);
      ASSERT_TRUE(server);
    }
    auto peer = tcpPeerOf(client.get());
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    EXPECT_EQ(peer->state, TCP_ESTABLISHED);
    EXPECT_EQ(peer->uid, c.listenerUid);
    // The desktop user passed below is 4200, so 4301 is neither root nor the desktop user and has
    // to be refused, whether its socket is waiting or accepted.
    const bool trusted = c.listenerUid == 0;
    EXPECT_EQ(checkCoreConnection(client.get(), ntohs(a.sin_port), 4200).ok(), trusted);
  }
}

// A connection whose far end is gone has no socket to name.
TEST(DialSocksTest, AConnectionWithoutItsFarEndNamesNobody) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Closing the listener resets the connection it had not accepted.
  listener.reset();
  EXPECT_FALSE(tcpPeerOf(client.get()).ok());
  // The port and the desktop user are passed as for a good connection, so the missing far end
  // alone must cause the refusal: an unknown user counts as a refused one.
  EXPECT_FALSE(checkCoreConnection(client.get(), ntohs(a.sin_port), 4200).ok()) << "nobody listens there either";
}

// Bytes pass both ways on a dialed connection, also after the 5 s the
// handshake had: the deadline is gone once the dial succeeded.
TEST(DialSocksTest, ADialedConnectionHasNoDeadline) {
  auto core = FaultCore::start("ok");
  ASSERT_TRUE(core);
  auto engine = routingRelayEngine(core->port());
  ASSERT_TRUE(engine);
  auto dialed = dialOnRuntime(*engine, core->port(), routeWith(hex64(1), hex64(2)), kDestination);
  ASSERT_TRUE(dialed.ok()) << dialed.error().text();
  // Half a second past the 5 s, so a timer left over from the handshake would have closed the
  // socket by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  // Nothing else uses the socket now; talk to it directly.
  const int fd = dialed->connection->socket().native_handle();
  // With MSG_NOSIGNAL a connection that was closed after all gives a failed expectation here; a
  // plain send could end the whole test program with SIGPIPE.
  ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[8] = {};
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  engine->flows().untrack(dialed->connection);
}

// --- tracked connections ---------------------------------------------------------

TEST(TrackedConnectionsTest, AFullSetOrAPausedEngineRefusesTheDialAfterTheConnect) {
  auto core = FaultCore::start("ok");
  ASSERT_TRUE(core);
  auto engine = routingRelayEngine(core->port());
  ASSERT_TRUE(engine);
  auto runtime = engine->relayRuntime();
  // Taken with the engine already running, so its listeners and UDP sockets are part of the
  // baseline and only the connections made below can raise the count.
  const int before = openDescriptors();

  std::vector<Connection> held;
  for (size_t i = 0; i < kMaxTrackedConnections; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    RelayConnection::Socket socket(runtime->next());
    // release hands the descriptor over to the asio socket, which closes it from now on; keeping
    // it in fd as well would close it twice. The sockets are never connected, as the set only
    // counts them.
    socket.assign(asio::ip::tcp::v4(), fd.release());
    held.push_back(runtime->adopt(std::move(socket)));
    ASSERT_TRUE(engine->flows().track(held.back(), engine->generation())) << i;
  }
  auto full = dialOnRuntime(*engine, core->port(), routeWith(hex64(1), hex64(2)), kDestination);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "capture was paused");
  // The space right after "greeting=" means the field is empty: the connect went through, but the
  // set refused the connection before anything was written.
  EXPECT_NE(core->nextReport().find("greeting= "), std::string::npos) << "connected, then closed unspoken";
  EXPECT_EQ(engine->flows().trackedConnections(), kMaxTrackedConnections);

  for (auto& connection : held) engine->flows().untrack(connection);
  // held owns references to the connections, so it has to be emptied before the descriptors can be
  // expected to come back.
  held.clear();
  EXPECT_EQ(engine->flows().trackedConnections(), 0u);
  EXPECT_TRUE(test::eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;

  // Read before the pause and used after the next Activate, as by a dial that began earlier and
  // finishes late.
  auto stale = engine->generation();
  ASSERT_TRUE(engine->Pause().ok());
  auto paused = dialOnRuntime(*engine, core->port(), routeWith(hex64(1), hex64(2)), kDestination);
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().text(), "capture was paused");
  ASSERT_TRUE(engine->Activate(test::kRelayRevision).ok());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  RelayConnection::Socket socket(runtime->next());
  socket.assign(asio::ip::tcp::v4(), fd.release());
  auto old = runtime->adopt(std::move(socket));
  // The engine is active and the set has room, so only the outdated generation can be the reason
  // for the refusal. A refused connection is also closed, as the next check shows.
  EXPECT_FALSE(engine->flows().track(old, stale)) << "a generation before the pause";
  EXPECT_TRUE(test::eventually([&] { return old->closed(); }));
}

TEST(TrackedConnectionsTest, PauseClosesEveryTrackedConnection) {
  auto core = FaultCore::start("ok");
  ASSERT_TRUE(core);
  auto engine = routingRelayEngine(core->port());
  ASSERT_TRUE(engine);
  auto first = dialOnRuntime(*engine, core->port(), routeWith(hex64(1), hex64(2)), kDestination);
  auto second = dialOnRuntime(*engine, core->port(), routeWith(hex64(3), hex64(4)), kDestination);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(engine->Pause().ok());
  // Both results still hold their connections, so it is the pause that closes them and not a last
  // reference going away.
  EXPECT_TRUE(test::eventually([&] { return first->connection->closed() && second->connection->closed(); }));
  // One report for each of the two connections; the order in which they end does not matter here.
  EXPECT_FALSE(core->nextReport().empty()) << "the core saw the end";
  EXPECT_FALSE(core->nextReport().empty());
  engine->flows().untrack(first->connection);
  engine->flows().untrack(second->connection);
}

}  // namespace
}  // namespace velnor
