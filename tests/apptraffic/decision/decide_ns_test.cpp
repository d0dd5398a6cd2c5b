// The packet step and the flow sweep against real sockets of real processes
// of a test user: each packet carries the 5-tuple of a socket a process
// holds, so the owner lookup, the owner re-checks and the rule match run for
// real; only the capture's kernel objects are left out.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/decision/flow_eviction.h"
#include "apptraffic/decision/flow_expiry_linux.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/owner_recheck_linux.h"
#include "apptraffic/protection/system_runtime_linux.h"
#include "tests/support/flow_access.h"
#include "tests/support/hex.h"
#include "tests/support/no_capture.h"
#include "tests/support/packet_builder.h"
#include "tests/support/sandbox.h"
#include "tests/support/snapshot_json.h"

namespace velnor {

namespace {
// Empty unless a test sets it. Tests put a lambda here to count owner lookups, to read engine
// state while one runs, or to change that state in the middle of a decision. Those lambdas capture
// locals of the test by reference, so the hook has to be emptied before those locals go out of
// scope.
std::function<void(const FlowKey&)> gLookupHook;
}  // namespace

// Stands outside the unnamed namespace and so has external linkage, unlike the variable it reads.
// The emptiness check matters because calling an empty std::function throws
// std::bad_function_call, which would break each test that sets no hook.
void ownerLookupTestHook(const FlowKey& key) {
  if (gLookupHook) gLookupHook(key);
}

// Verdict and mark both count: an accepted packet and a captured one share NF_ACCEPT and differ in
// the mark alone.
bool operator==(const QueueVerdict& a, const QueueVerdict& b) { return a.verdict == b.verdict && a.mark == b.mark; }
// Lets a failed EXPECT_EQ print a readable verdict. std::hex stays set on a stream, so std::dec
// puts it back, or later numbers in the same message would come out in hexadecimal.
std::ostream& operator<<(std::ostream& out, const QueueVerdict& v) {
  return out << (v.verdict == NF_ACCEPT ? "accept" : v.verdict == NF_DROP ? "drop" : "?") << " mark 0x" << std::hex
             << v.mark << std::dec;
}

namespace {

using test::hex;
using test::PacketFields;
namespace fs = std::filesystem;

constexpr uid_t kUser = 46601;
constexpr uint32_t kCaptureMark = 0x5a5a0001;
// The mark each test packet arrives with. Seeing it again in a verdict means the engine left the
// packet's mark alone.
constexpr uint32_t kOwnMark = 0x77;
const std::string kRevision = hex(0xd1, 64);
const std::string kNodeTag = "node-tag-7";
// Per test process: programs of tests running side by side never replace
// each other's executables.
const std::string kAppsDir = "/opt/apps-" + std::to_string(::getpid());
// Rules match on the directory of the executable, so where a program is installed decides its
// fate: the node rule covers this directory, the block rule covers kBlockedDir, and no rule names
// kOtherDir, whose programs are left to the fallback.
const std::string kProxiedDir = kAppsDir + "/proxied";
const std::string kBlockedDir = kAppsDir + "/blocked";
const std::string kOtherDir = kAppsDir + "/other";

QueueVerdict accepted(uint32_t mark = kOwnMark) { return {NF_ACCEPT, mark}; }
QueueVerdict captured() { return {NF_ACCEPT, kCaptureMark}; }
QueueVerdict dropped() { return {NF_DROP, kOwnMark}; }

// Reads one byte at a time so that nothing after the newline is consumed: a later call on the same
// pipe still finds the next line, such as "moved" after "ready". The five seconds cover the whole
// line, not each byte. On timeout, end of file or error it returns what it has so far, possibly an
// empty string, and callers notice because the text does not match.
std::string readLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested before poll sees it, since a negative timeout would make poll wait
    // without limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    if (::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// An owner_holder process of the test user holding sockets.
struct Holder {
  test::Child process;
  UniqueFd out;
  // Local ports in the order the holder printed them. Tests index this by the position of the
  // socket argument, so index 1 is the second socket asked for.
  std::vector<uint16_t> ports;
  pid_t pid() const { return process.pid(); }
};

// Returns once the holder has printed "ready", so its sockets exist before a test builds packets
// for them. A holder that fails to start adds a test failure and comes back with fewer ports than
// sockets; tcpKey then throws on the missing index instead of using a made-up port.
Holder startHolder(const std::string& program, const std::vector<std::string>& sockets) {
  Holder holder;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), sockets.begin(), sockets.end());
  test::SpawnOptions options;
  options.uid = kUser;
  options.captureStdout = &holder.out;
  holder.process = test::spawn(argv, options);
  for (;;) {
    std::string line = readLine(holder.out.get());
    if (line == "ready") break;
    int fd = 0;
    unsigned long long inode = 0;
    unsigned port = 0;
    // A line such as "socket 3 81234 40112" yields port 40112; descriptor and inode are parsed but
    // not kept. The empty line that readLine gives on a timeout or a closed pipe does not yield
    // three fields, so the loop ends instead of spinning.
    if (std::sscanf(line.c_str(), "socket %d %llu %u", &fd, &inode, &port) != 3) {
      ADD_FAILURE() << "holder did not start: \"" << line << "\"";
      break;
    }
    holder.ports.push_back(static_cast<uint16_t>(port));
  }
  return holder;
}

struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
};

// Binds to port 0, so the kernel picks a free port and getsockname reads it back; tests running
// side by side do not compete for a fixed one. Nothing here accepts: the kernel completes the
// handshakes by itself and keeps the connections in the backlog, which is enough for the holders
// to own established sockets.
Listener listenTcp4() {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  EXPECT_EQ(::listen(l.fd.get(), 128), 0);
  socklen_t length = sizeof sin;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sin), &length);
  l.port = ntohs(sin.sin_port);
  return l;
}

// A relay session that only counts how often it was closed.
struct CountingSession : udpRelaySession {
  std::atomic<int> closes{0};
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void close() override { ++closes; }
  std::chrono::steady_clock::time_point lastActivity() const override { return last; }
};

// Builds the rule set the tests share: one node rule, one block rule, and the given fallback for
// programs that neither names. Going through DecodeSnapshot means the rules pass through the real
// decoder and are not assembled by hand.
Snapshot snapshot(const std::string& fallback) {
  Json j = test::snapshotJson(kRevision, fallback,
                              Json::array({test::ruleJson("proxied", "node", kProxiedDir, "directory", 0x10, kNodeTag),
                                           test::ruleJson("blocked", "block", kBlockedDir, "directory", 0x20)}),
                              test::oneNodeProtection(kRevision, 0x61, 0x77));
  auto s = DecodeSnapshot(j.dump());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return *s;
}

class DecideTest : public ::testing::Test {
 protected:
  // Order matters at the end: the host connects to the listener, so the listener must have its
  // port before tcpTo() is formatted. The three programs are the same fixture at different paths,
  // so any difference in verdict between them comes from the path.
  void SetUp() override {
    test::addTestUser(kUser);
    for (const auto& dir : {kProxiedDir, kBlockedDir, kOtherDir}) fs::create_directories(dir);
    proxied = test::installFixture("owner_holder", kProxiedDir + "/owner_holder");
    blocked = test::installFixture("owner_holder", kBlockedDir + "/owner_holder");
    other = test::installFixture("owner_holder", kOtherDir + "/owner_holder");
    listener = listenTcp4();
    // The host plays the desktop client whose pid the engine is given. It runs from the directory
    // without a rule, so its own traffic is not matched by the node or block rule.
    host = startHolder(other, {tcpTo()});
  }
  // A hook left set would keep references to locals of the finished test and would run during the
  // next one.
  void TearDown() override { gLookupHook = nullptr; }

  std::string tcpTo() const { return "tcp4:>127.0.0.1:" + std::to_string(listener.port); }

  // Gives an active engine: Prepare loads the snapshot, then Activate switches to it by the same
  // revision. Each call replaces `context`, so a test that works on the capture through it reaches
  // the engine built last.
  std::unique_ptr<Engine> routingEngine(const std::string& fallback = "global",
                                        std::shared_ptr<const systemProtection> protection = nullptr) {
    context = std::make_shared<CaptureContext>();
    auto created = NewEngine(host.pid(), kUser,
                             std::make_unique<test::ContextCapture>(context, kCaptureMark, std::move(protection)));
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().text());
    auto engine = std::move(*created);
    Snapshot s = snapshot(fallback);
    EXPECT_TRUE(engine->Prepare(&s).ok());
    EXPECT_TRUE(engine->Activate(kRevision).ok());
    return engine;
  }

  // The key of the TCP connection a holder made to the listener.
  FlowKey tcpKey(const Holder& h, size_t socket = 0) const {
    FlowKey k;
    k.source = *netaddr::Address::parse("127.0.0.1");
    k.destination = k.source;
    // at() throws when the holder reported fewer sockets than the test expects, which fails the
    // test at the real cause.
    k.sourcePort = h.ports.at(socket);
    k.destinationPort = listener.port;
    k.protocol = kProtocolTCP;
    return k;
  }

  // Builds the bytes of a packet carrying the key's 5-tuple. UDP packets get a 16-byte payload,
  // TCP packets none. The flags are passed along for UDP as well, where callers give 0 because
  // they have no meaning there.
  static std::vector<uint8_t> packet(const FlowKey& k, uint8_t flags = kTcpSyn) {
    PacketFields s;
    s.source = k.source.text();
    s.destination = k.destination.text();
    s.sourcePort = k.sourcePort;
    s.destinationPort = k.destinationPort;
    s.protocol = k.protocol;
    s.tcpFlags = flags;
    s.payload = k.protocol == kProtocolUDP ? 16 : 0;
    return test::buildPacket(s);
  }

  // Runs one packet through the engine as the queue would hand it over: bytes, mark, and the uid
  // of the sending socket if there is one. With uidPresent false the packet counts as ownerless,
  // whatever `uid` holds.
  static QueueVerdict decide(Engine& e, const FlowKey& k, uint8_t flags = kTcpSyn, bool uidPresent = true,
                             uint32_t uid = kUser) {
    auto bytes = packet(k, flags);
    return e.decide(bytes, kOwnMark, uid, uidPresent);
  }

  std::string proxied, blocked, other;
  Listener listener;
  Holder host;
  std::shared_ptr<CaptureContext> context;
};

// The rows run in order against one engine and build on each other: a "later packet" row needs the
// decision that the row before it stored. Reordering them changes the verdicts as well as the
// entry numbers checked below.
TEST_F(DecideTest, AnswersEachRowOfTheDecisionTable) {
  auto engine = routingEngine();
  Holder app = startHolder(proxied, {tcpTo(), tcpTo(), "udp4:>127.0.0.1:9"});
  Holder block = startHolder(blocked, {tcpTo()});
  const FlowKey synFlow = tcpKey(app, 0);
  const FlowKey midFlow = tcpKey(app, 1);
  FlowKey udpFlow = tcpKey(app, 2);
  // tcpKey describes a TCP connection to the listener, so a key for the UDP socket needs its
  // protocol and destination port replaced. The source port already is the UDP socket's own.
  udpFlow.protocol = kProtocolUDP;
  udpFlow.destinationPort = 9;

  // This key and the next three belong to no socket of the holders. They must pass on their ports
  // or destination alone; had an owner been sought and not found, ownerFailures below would not
  // stay 0.
  FlowKey ssh = synFlow;
  ssh.sourcePort = 22;
  FlowKey dns = udpFlow;
  dns.destinationPort = 53;
  FlowKey rdp = udpFlow;
  rdp.sourcePort = 3389;
  FlowKey node = synFlow;
  node.destination = *netaddr::Address::parse("203.0.113.7");
  node.destinationPort = 443;

  struct Row {
    const char* name;
    std::function<QueueVerdict()> run;
    QueueVerdict want;
  };
  const std::vector<uint8_t> fragment = [&] {
    auto b = packet(synFlow);
    // Byte 6 of an IPv4 header holds the flags and the top of the fragment offset. Setting this
    // bit with offset 0 makes a first fragment, which the table expects to be dropped as
    // unparseable.
    b[6] = 0x20;  // more fragments
    return b;
  }();
  const Row rows[] = {
      {"unparseable", [&] { return engine->decide(fragment, kOwnMark, kUser, true); }, dropped()},
      {"reply of a local ssh server", [&] { return decide(*engine, ssh, kTcpAck); }, accepted()},
      {"dns", [&] { return decide(*engine, dns, 0); }, accepted()},
      {"udp from the remote-desktop port", [&] { return decide(*engine, rdp, 0); }, accepted()},
      {"node endpoint", [&] { return decide(*engine, node); }, accepted()},
      {"socket of another user", [&] { return decide(*engine, synFlow, kTcpSyn, true, kUser + 1); }, dropped()},
      {"captured program, mid-stream packet of an unknown flow", [&] { return decide(*engine, midFlow, kTcpAck); },
       dropped()},
      {"blocked program", [&] { return decide(*engine, tcpKey(block)); }, dropped()},
      {"captured program, first packet", [&] { return decide(*engine, synFlow); }, captured()},
      {"captured program, later packet", [&] { return decide(*engine, synFlow, kTcpAck); }, captured()},
      {"captured program, udp", [&] { return decide(*engine, udpFlow, 0); }, captured()},
      {"captured program, later udp", [&] { return decide(*engine, udpFlow, 0); }, captured()},
  };
  for (const Row& row : rows) EXPECT_EQ(row.run(), row.want) << row.name;

  EngineStatus status = engine->Status();
  // The four are the fragment, the packet of another user's socket, the mid-stream packet of an
  // unknown flow and the blocked program's SYN.
  EXPECT_EQ(status.dropped, 4u);
  EXPECT_EQ(status.ownerFailures, 0u);
  // One entry per decision made: the mid-stream TCP packet matched and was
  // dropped before anything was remembered.
  ASSERT_EQ(status.entries.size(), 3u);
  const DiagnosticEntry& blockedEntry = status.entries[0];
  EXPECT_EQ(blockedEntry.ruleId, "blocked");
  EXPECT_EQ(blockedEntry.action, "block");
  const DiagnosticEntry& entry = status.entries[1];
  // Event numbers follow the order of the rows: the blocked flow took 1, this first TCP packet 2
  // and the first UDP packet 3. The later packets of the same flows took none.
  EXPECT_EQ(entry.eventId, kRevision + ".2");
  EXPECT_EQ(entry.revision, kRevision);
  EXPECT_EQ(entry.protocol, "tcp");
  EXPECT_EQ(entry.nodeTag, kNodeTag);
  EXPECT_EQ(entry.ruleId, "proxied");
  EXPECT_EQ(entry.action, "node");
  EXPECT_EQ(entry.application, proxied);
  EXPECT_EQ(entry.pid, app.pid());
  EXPECT_EQ(entry.sourcePort, synFlow.sourcePort);
  EXPECT_EQ(entry.destination, "127.0.0.1:" + std::to_string(listener.port));
  EXPECT_EQ(entry.decisionReason, "application_rule");
  EXPECT_EQ(entry.identityFailure, "");
  EXPECT_EQ(status.entries[2].protocol, "udp");
  EXPECT_EQ(status.entries[2].destination, "127.0.0.1:9");

  auto decision = test::decisionOf(engine->flows(), synFlow);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->diagnosticID, entry.eventId);
  EXPECT_EQ(decision->owner.pid, app.pid());
  EXPECT_FALSE(decision->bypassing());
  // A blocked flow is remembered too, so its later packets are dropped
  // without another lookup.
  EXPECT_TRUE(test::decisionOf(engine->flows(), tcpKey(block)));
}

TEST_F(DecideTest, LetsBypassingFlowsPassAndRemembersThem) {
  auto protection = std::make_shared<systemProtection>();
  protection->Networks.push_back(*netaddr::Prefix::parse("192.0.2.0/24"));
  // The value matters, not just the key: with false, traffic of this program still goes to the
  // fallback, as the "default" entry below shows. ProtectedProgramsAreNeverCaptured uses true,
  // which exempts the program.
  protection->Programs[other] = false;
  auto engine = routingEngine("bypass", protection);

  // The desktop client itself (the host process).
  EXPECT_EQ(decide(*engine, tcpKey(host)), accepted());
  // A SYN-ACK: the answer of a local server of the user.
  Holder server = startHolder(proxied, {tcpTo()});
  // The server runs from the directory of the node rule, so a plain SYN of it would be captured.
  // With SYN and ACK both set, the packet answers a connection someone else opened and passes.
  EXPECT_EQ(decide(*engine, tcpKey(server), kTcpSyn | kTcpAck), accepted());
  auto answer = test::decisionOf(engine->flows(), tcpKey(server));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->bypass);
  // A program no rule names under fallback "bypass", even mid-stream.
  Holder unnamed = startHolder(other, {tcpTo()});
  EXPECT_EQ(decide(*engine, tcpKey(unnamed), kTcpAck), accepted());
  auto fallback = test::decisionOf(engine->flows(), tcpKey(unnamed));
  ASSERT_TRUE(fallback);
  // Two flags express a bypass. `bypass` is set on flows that are exempt by themselves, such as
  // the server's answer above; `route.bypass` is set when the route chosen for the flow, here the
  // fallback, is to pass it.
  EXPECT_TRUE(fallback->route.bypass);
  // A destination system protection covers: passes, nothing remembered.
  FlowKey lan = tcpKey(unnamed);
  lan.destination = *netaddr::Address::parse("192.0.2.9");
  EXPECT_EQ(decide(*engine, lan), accepted());
  EXPECT_FALSE(test::decisionOf(engine->flows(), lan));

  // Only the fallback decision records an entry; the host's and the
  // server's are bypassing by themselves.
  EngineStatus status = engine->Status();
  ASSERT_EQ(status.entries.size(), 1u);
  EXPECT_EQ(status.entries[0].ruleId, "default");
  EXPECT_EQ(status.entries[0].decisionReason, "fallback_bypass");

  // Bypassing decisions survive a pause; a paused engine drops new
  // captured flows.
  EXPECT_TRUE(engine->Pause().ok());
  EXPECT_EQ(decide(*engine, tcpKey(unnamed), kTcpAck), accepted());
  Holder app = startHolder(proxied, {tcpTo()});
  EXPECT_EQ(decide(*engine, tcpKey(app)), dropped());
  // The host's, the server's and the unnamed program's flows. The packet to the protected network
  // and the flow dropped during the pause left nothing behind.
  EXPECT_EQ(test::flowCount(engine->flows()), 3u);
}

TEST_F(DecideTest, ProtectedProgramsAreNeverCaptured) {
  auto protection = std::make_shared<systemProtection>();
  // The program sits in the directory of the node rule as well, so this checks which of the two
  // wins: protection is applied, the rule is not, and no entry is recorded for it.
  protection->Programs[proxied] = true;
  auto engine = routingEngine("global", protection);
  Holder app = startHolder(proxied, {tcpTo()});
  EXPECT_EQ(decide(*engine, tcpKey(app)), accepted());
  auto decision = test::decisionOf(engine->flows(), tcpKey(app));
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->bypass);
  EXPECT_TRUE(engine->Status().entries.empty());
}

// A 5-tuple that no socket of the user has.
FlowKey unknownFlow(uint16_t port = 41999) {
  FlowKey k;
  k.source = *netaddr::Address::parse("127.0.0.1");
  k.destination = *netaddr::Address::parse("198.51.100.20");
  k.sourcePort = port;
  k.destinationPort = 8080;
  k.protocol = kProtocolTCP;
  return k;
}

// The fallback decides alone when it is "bypass" or "block". Under "global" the packet cannot be
// forwarded without a known owner: it is dropped, unless some program is protected, in which case
// it passes and routing stops altogether. Each case gets an engine of its own, so the counters
// start at zero.
TEST_F(DecideTest, UnidentifiedOwnersFollowTheFallback) {
  struct Case {
    const char* fallback;
    bool protectedPrograms;
    QueueVerdict want;
    bool forwardingFailed;
    bool routingStopped;
  };
  const Case cases[] = {
      {"bypass", false, accepted(), false, false},
      {"block", false, dropped(), false, false},
      {"global", false, dropped(), true, false},
      {"global", true, accepted(), true, true},
  };
  for (const Case& c : cases) {
    auto protection = std::make_shared<systemProtection>();
    if (c.protectedPrograms) protection->Programs["/usr/bin/some-sync-daemon"] = true;
    auto engine = routingEngine(c.fallback, protection);
    EXPECT_EQ(decide(*engine, unknownFlow()), c.want) << c.fallback;
    EngineStatus status = engine->Status();
    EXPECT_EQ(status.ownerFailures, 1u);
    ASSERT_EQ(status.entries.size(), 1u) << c.fallback;
    const DiagnosticEntry& entry = status.entries[0];
    EXPECT_EQ(entry.identityFailure, "socket_owner_unavailable");
    EXPECT_EQ(entry.application, "");
    EXPECT_EQ(entry.pid, 0);
    EXPECT_EQ(entry.ruleId, "default");
    EXPECT_EQ(entry.destination, "198.51.100.20:8080");
    if (c.forwardingFailed) {
      // The text says that the socket's identity cannot be verified and the traffic therefore
      // cannot be forwarded safely. It is compared in full, so rewording the message means
      // changing this line too.
      EXPECT_EQ(entry.error, "无法核验 socket 身份，无法安全转发");
      EXPECT_EQ(entry.decisionReason, "forwarding_failed");
    } else {
      EXPECT_EQ(entry.error, "");
    }
    // Read straight after the packet: the failure is already flagged by the time decide returns,
    // while the release of the capture follows later and has to be waited for.
    EXPECT_EQ(engine->protectionFailed(), c.routingStopped) << c.fallback;
    if (c.routingStopped) {
      EXPECT_EQ(status.systemProtectionError, kTextIdentityUnavailable);
      EXPECT_EQ(status.systemProtectionReason, "identity_unavailable");
      // The stop runs on its own task and leaves the engine released.
      EXPECT_TRUE(test::eventually([&] { return engine->Status().captureReleased; }));
      EXPECT_EQ(engine->Status().systemProtectionState, "failed");
    }
    // An unidentified flow is not remembered, so its next packet is looked up again and can still
    // find an owner.
    EXPECT_EQ(test::flowCount(engine->flows()), 0u);
  }
}

// What an orphaned socket (closed by its program, of this user or another)
// or the kernel answering for one sends carries no uid: no owner can be
// found, and no such packet starts a flow.
TEST_F(DecideTest, OwnerlessPacketsOfNoKnownFlowFollowTheFallbackWithoutALookupOrAnEntry) {
  struct Case {
    const char* fallback;
    bool protectedPrograms;
    QueueVerdict want;
  };
  const Case cases[] = {
      {"bypass", false, accepted()},
      {"block", false, dropped()},
      {"global", false, dropped()},
      {"global", true, dropped()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fallback);
    auto protection = std::make_shared<systemProtection>();
    if (c.protectedPrograms) protection->Programs["/usr/bin/some-sync-daemon"] = true;
    auto engine = routingEngine(c.fallback, protection);
    int lookups = 0;
    gLookupHook = [&](const FlowKey&) { ++lookups; };
    // The casts give the list a single element type, since or-ing flags together yields an int and
    // a braced list of mixed types does not compile in a range-for.
    for (uint8_t flags : {uint8_t(kTcpAck), uint8_t(kTcpFin | kTcpAck), uint8_t(kTcpRst)})
      EXPECT_EQ(decide(*engine, unknownFlow(), flags, false), c.want) << int(flags);
    EXPECT_EQ(lookups, 0);
    EngineStatus status = engine->Status();
    EXPECT_EQ(status.ownerFailures, 0u);
    EXPECT_TRUE(status.entries.empty());
    EXPECT_FALSE(engine->protectionFailed());
    EXPECT_EQ(test::flowCount(engine->flows()), 0u);
    // A first packet is looked up as ever.
    decide(*engine, unknownFlow(), kTcpSyn, false);
    EXPECT_EQ(lookups, 1);
    // `lookups` ends with this round of the loop, and the next round builds an engine while the
    // hook would still point at it.
    gLookupHook = nullptr;
  }
}

// The entry is limited to one a minute for each flow, but the failure counter is not: three
// packets give two entries and three failures.
TEST_F(DecideTest, ReportsAnUnidentifiedFlowAtMostOnceAMinute) {
  auto engine = routingEngine("block");
  const FlowKey flow = unknownFlow();
  EXPECT_EQ(decide(*engine, flow), dropped());
  test::ageUnknownEvent(engine->flows(), flow, std::chrono::seconds(30));
  EXPECT_EQ(decide(*engine, flow), dropped());
  EXPECT_EQ(engine->Status().entries.size(), 1u);
  // Adds up to 61 seconds since the first entry. The second entry appears because the suppressed
  // packet in between did not renew the stored time; had it done so, the age would be just 31
  // seconds.
  test::ageUnknownEvent(engine->flows(), flow, std::chrono::seconds(31));
  EXPECT_EQ(decide(*engine, flow), dropped());
  EXPECT_EQ(engine->Status().entries.size(), 2u);
  EXPECT_EQ(engine->Status().ownerFailures, 3u);
}

// 2048 old and 2048 recent keys fill the map to 4096, and the next new key triggers the pruning. A
// key of 60 seconds goes and one of 59 stays, leaving 2048 plus the new one, 2049.
TEST_F(DecideTest, PrunesUnidentifiedFlowTimesAt4096Keys) {
  auto engine = routingEngine("block");
  // Half of them a minute old: those go, the rest stay.
  test::addUnknownEvents(engine->flows(), unknownFlow(), 10000, 2048, std::chrono::seconds(60));
  test::addUnknownEvents(engine->flows(), unknownFlow(), 20000, 2048, std::chrono::seconds(59));
  EXPECT_EQ(decide(*engine, unknownFlow(30000)), dropped());
  EXPECT_EQ(engine->flows().unknownEventCount(), 2049u);
  // All recent: the map is emptied, then holds the new key.
  test::addUnknownEvents(engine->flows(), unknownFlow(), 40000, 2047, std::chrono::seconds(1));
  EXPECT_EQ(engine->flows().unknownEventCount(), 4096u);
  EXPECT_EQ(decide(*engine, unknownFlow(50000)), dropped());
  EXPECT_EQ(engine->flows().unknownEventCount(), 1u);
  EXPECT_EQ(engine->Status().entries.size(), 2u);
}

TEST_F(DecideTest, KeepsTheLast50EntriesAndCountsEventsOn) {
  auto engine = routingEngine("block");
  // Each port is a new flow, so the once-a-minute limit does not suppress any of the 51 entries.
  // The list holds 50, so the first one, numbered 1, falls out.
  for (uint16_t i = 0; i < 51; ++i) decide(*engine, unknownFlow(static_cast<uint16_t>(20000 + i)));
  EngineStatus status = engine->Status();
  ASSERT_EQ(status.entries.size(), 50u);
  EXPECT_EQ(status.entries.front().eventId, kRevision + ".2");
  EXPECT_EQ(status.entries.back().eventId, kRevision + ".51");
  EXPECT_TRUE(engine->Pause().ok());
  EXPECT_TRUE(engine->Activate(kRevision).ok());
  decide(*engine, unknownFlow(30000));
  // The number carries on after the pause and the new activation. Starting over would give two
  // events of one revision the same id.
  EXPECT_EQ(engine->Status().entries.back().eventId, kRevision + ".52");

  engine->flows().recordDiagnosticError(kRevision + ".52", "relay failed");
  // An empty id must match no entry. If it did, the checks below would find "ignored" instead of
  // the error set just before.
  engine->flows().recordDiagnosticError("", "ignored");
  EXPECT_EQ(engine->Status().entries.back().error, "relay failed");
  EXPECT_EQ(engine->Status().entries.back().decisionReason, "forwarding_failed");
}

TEST_F(DecideTest, RechecksOwnersUnlessACapturedTcpFlowHasItsSession) {
  auto engine = routingEngine("global");
  Holder app = startHolder(proxied, {tcpTo(), tcpTo()});
  const FlowKey withSession = tcpKey(app, 0);
  const FlowKey without = tcpKey(app, 1);
  ASSERT_EQ(decide(*engine, withSession), captured());
  ASSERT_EQ(decide(*engine, without), captured());
  auto session = std::make_shared<CountingSession>();
  test::attachTcp(engine->flows(), withSession, session);

  // wait() returns after the process has exited, so its sockets are closed before the next packet
  // is decided. Without it the owner might still be found.
  app.process.kill(SIGKILL);
  app.process.wait();
  int lookups = 0;
  gLookupHook = [&](const FlowKey&) { ++lookups; };
  // The flow with its relay session is answered from memory; the other
  // one's owner is gone with its socket: the flow ended, and its last
  // packets keep its way without a lookup.
  EXPECT_EQ(decide(*engine, withSession, kTcpAck), captured());
  EXPECT_EQ(decide(*engine, without, kTcpAck), captured());
  EXPECT_EQ(lookups, 0);
  EXPECT_FALSE(test::decisionOf(engine->flows(), without));
  EXPECT_EQ(session->closes.load(), 0);
}

// The planted decision names the host's process as owner of a socket that the app holds. Looking
// up the SYN finds the app, so the old decision is replaced and both kinds of session opened for
// the previous owner are closed.
TEST_F(DecideTest, ANewOwnerReplacesTheDecisionAndClosesItsSessions) {
  auto engine = routingEngine("global");
  Holder app = startHolder(proxied, {tcpTo()});
  const FlowKey flow = tcpKey(app);
  // Someone else's decision under this key, with relay sessions.
  auto stale = std::make_shared<flowDecision>();
  stale->owner.pid = host.pid();
  stale->owner.executable = other;
  stale->last = std::chrono::steady_clock::now();
  auto tcp = std::make_shared<CountingSession>();
  auto udp = std::make_shared<CountingSession>();
  stale->tcp = tcp;
  test::remember(engine->flows(), flow, stale);
  test::addUdp(engine->flows(), flow, udp);

  // A SYN ignores what is remembered.
  EXPECT_EQ(decide(*engine, flow), captured());
  auto now = test::decisionOf(engine->flows(), flow);
  ASSERT_TRUE(now);
  // Compares the pointers: the engine must have stored a new object and not edited the old one in
  // place. The second SYN below checks the reverse, that an equal decision leaves the stored
  // object and its entry alone.
  EXPECT_NE(now, stale);
  EXPECT_EQ(now->owner.pid, app.pid());
  EXPECT_EQ(tcp->closes.load(), 1);
  EXPECT_EQ(udp->closes.load(), 1);
  EXPECT_EQ(test::udpCount(engine->flows()), 0u);

  // The same decision again keeps the remembered one.
  EXPECT_EQ(decide(*engine, flow), captured());
  EXPECT_EQ(test::decisionOf(engine->flows(), flow), now);
  EXPECT_EQ(engine->Status().entries.size(), 1u);
}

TEST_F(DecideTest, APauseDuringTheOwnerLookupWins) {
  auto engine = routingEngine("global");
  Holder app = startHolder(proxied, {tcpTo()});
  gLookupHook = [&](const FlowKey&) {
    gLookupHook = nullptr;
    EXPECT_TRUE(engine->Pause().ok());
  };
  // The program has a capturing rule and the lookup started while routing was active, yet the
  // packet is dropped. The result of a lookup that a pause has overtaken is neither applied nor
  // remembered.
  EXPECT_EQ(decide(*engine, tcpKey(app)), dropped());
  EXPECT_FALSE(test::decisionOf(engine->flows(), tcpKey(app)));
}

TEST_F(DecideTest, AFullDecisionTableForgetsTheBypassingFlowsUsedLeastLately) {
  auto engine = routingEngine("global");
  // Bypassing decisions, each used a second later than the one before.
  const auto oldest = std::chrono::steady_clock::now() - std::chrono::hours(3);
  for (uint16_t i = 0; i < 8192; ++i) {
    auto d = std::make_shared<flowDecision>();
    d->route.bypass = true;
    d->last = oldest + std::chrono::seconds(i);
    test::remember(engine->flows(), unknownFlow(static_cast<uint16_t>(1000 + i)), d);
  }
  Holder app = startHolder(proxied, {tcpTo()});
  EXPECT_EQ(decide(*engine, tcpKey(app)), captured());
  EXPECT_TRUE(test::decisionOf(engine->flows(), tcpKey(app)));
  EngineStatus status = engine->Status();
  EXPECT_EQ(status.evictedFlows, kFlowEvictionBatch);
  EXPECT_EQ(status.droppedNewFlows, 0u);
  EXPECT_EQ(status.passedNewFlows, 0u);
  // One whole batch is removed to make room, then the new flow is added. Ports rise with the time
  // of last use, so port 1000 plus the batch size minus one is the newest flow forgotten and the
  // port after it the oldest one kept.
  EXPECT_EQ(test::flowCount(engine->flows()), 8192u - kFlowEvictionBatch + 1);
  EXPECT_FALSE(test::decisionOf(engine->flows(), unknownFlow(static_cast<uint16_t>(1000 + kFlowEvictionBatch - 1))));
  EXPECT_TRUE(test::decisionOf(engine->flows(), unknownFlow(static_cast<uint16_t>(1000 + kFlowEvictionBatch))));
  EXPECT_FALSE(engine->protectionFailed());
  EXPECT_TRUE(engine->Status().ready);
}

// Being unused for an hour does not make a captured flow evictable, so the table stays full. A new
// captured flow is then dropped, since it cannot be remembered, while a bypassing one needs no
// memory to pass.
TEST_F(DecideTest, ATableFullOfCapturedFlowsDropsNewCapturedFlowsAndPassesBypassingOnesWithoutStoppingRouting) {
  auto engine = routingEngine("global");
  for (uint16_t i = 0; i < 8192; ++i) {
    auto d = std::make_shared<flowDecision>();
    d->route.ruleId = "proxied";
    d->last = std::chrono::steady_clock::now() - std::chrono::hours(1);
    test::remember(engine->flows(), unknownFlow(static_cast<uint16_t>(1000 + i)), d);
  }
  Holder app = startHolder(proxied, {tcpTo()});
  EXPECT_EQ(decide(*engine, tcpKey(app)), dropped());
  EXPECT_EQ(decide(*engine, tcpKey(host)), accepted());
  EXPECT_EQ(decide(*engine, tcpKey(host), kTcpAck), accepted());
  EXPECT_FALSE(test::decisionOf(engine->flows(), tcpKey(app)));
  EXPECT_FALSE(test::decisionOf(engine->flows(), tcpKey(host)));
  EngineStatus status = engine->Status();
  EXPECT_EQ(status.evictedFlows, 0u);
  EXPECT_EQ(status.droppedNewFlows, 1u);
  // Both packets of the host count, though they belong to one flow: the first could not be
  // remembered, so the second is new again.
  EXPECT_EQ(status.passedNewFlows, 2u);
  EXPECT_FALSE(engine->protectionFailed());
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.systemProtectionError, "");
  EXPECT_EQ(test::flowCount(engine->flows()), 8192u);
}

TEST_F(DecideTest, ClearsTheBusyStampOnEveryWayOut) {
  auto engine = routingEngine("global");
  Holder app = startHolder(proxied, {tcpTo()});
  int64_t during = 0;
  gLookupHook = [&](const FlowKey&) { during = engine->packetBusySince(); };
  const int64_t before = uptimeMillis();
  EXPECT_EQ(decide(*engine, tcpKey(app)), captured());
  // The stamp is the uptime in milliseconds plus one, which is why both bounds are shifted by one.
  // Entered at uptime 5000, a packet shows 5001. With the offset, a stamp cannot be mistaken for
  // the 0 that means no packet is being worked on.
  EXPECT_GE(during, before + 1);
  EXPECT_LE(during, uptimeMillis() + 1);
  EXPECT_EQ(engine->packetBusySince(), 0);
  // One byte that announces an IPv4 header of 20 bytes. The packet cannot be parsed, so decide
  // leaves by its earliest way out, which has to clear the stamp as well.
  std::vector<uint8_t> junk{0x45};
  engine->decide(junk, kOwnMark, kUser, true);
  EXPECT_EQ(engine->packetBusySince(), 0);
}

TEST_F(DecideTest, AHeldOwnerProcessAnswersAsTheFullCheck) {
  Holder app = startHolder(proxied, {"udp4:>127.0.0.1:9"});
  FlowKey flow = tcpKey(app);
  flow.protocol = kProtocolUDP;
  flow.destinationPort = 9;
  auto owner = findSocketOwner(flow.flow(), kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  // The count is shared by the whole process, so the test compares against its value at the start
  // and not against zero.
  const int before = ownerRecheck::held();
  auto recheck = ownerRecheck::open(*owner);
  ASSERT_TRUE(recheck);
  EXPECT_EQ(ownerRecheck::held(), before + 1);
  EXPECT_TRUE(recheck->valid(*owner));

  socketOwner otherProcess = *owner;
  // Pid and start time together identify a process, because a pid can be given out again. With a
  // start time that differs, opening the re-check must fail even though the pid exists.
  otherProcess.startTime += "0";  // a later process with the same pid
  EXPECT_FALSE(ownerRecheck::open(otherProcess));
  socketOwner otherExecutable = *owner;
  otherExecutable.executable = other;
  EXPECT_FALSE(recheck->valid(otherExecutable));

  // The socket moves to another descriptor: still held.
  ::kill(app.pid(), SIGUSR1);
  // Waiting for the line makes sure the move is complete. Otherwise the re-check could run while
  // the socket still has its old descriptor, and the test would prove nothing.
  EXPECT_EQ(readLine(app.out.get()), "moved");
  EXPECT_TRUE(recheck->valid(*owner));

  app.process.kill(SIGKILL);
  app.process.wait();
  EXPECT_FALSE(recheck->valid(*owner));
  recheck.reset();
  EXPECT_EQ(ownerRecheck::held(), before);
}

TEST_F(DecideTest, AnOwnerConfirmedInAReceiveBatchHoldsOnlyForThatBatch) {
  Holder app = startHolder(proxied, {"udp4:>127.0.0.1:9"});
  FlowKey flow = tcpKey(app);
  flow.protocol = kProtocolUDP;
  flow.destinationPort = 9;
  auto owner = findSocketOwner(flow.flow(), kUser);
  ASSERT_TRUE(owner.ok()) << owner.error().text();
  auto recheck = ownerRecheck::open(*owner);
  ASSERT_TRUE(recheck);
  // A real check, made while the process lives, whose success is kept under batch number 41. After
  // the kill, a true answer for 41 can therefore come from that memory alone.
  ASSERT_TRUE(recheck->valid(*owner, 41));
  app.process.kill(SIGKILL);
  app.process.wait();
  // Packets of batch 41 were queued before the confirmation; later batches,
  // and callers outside a receive loop (0), check again.
  EXPECT_TRUE(recheck->valid(*owner, 41));
  EXPECT_FALSE(recheck->valid(*owner, 42));
  EXPECT_FALSE(recheck->valid(*owner, 0));
  // A failed check confirms nothing.
  EXPECT_FALSE(recheck->valid(*owner, 42));
}

TEST_F(DecideTest, BypassingAndUdpFlowsHoldTheirOwnersProcess) {
  auto engine = routingEngine("bypass");
  Holder app = startHolder(other, {tcpTo(), "udp4:>127.0.0.1:9"});
  Holder routed = startHolder(proxied, {tcpTo()});
  FlowKey udp = tcpKey(app, 1);
  udp.protocol = kProtocolUDP;
  udp.destinationPort = 9;
  ASSERT_EQ(decide(*engine, tcpKey(app, 0)), accepted());
  ASSERT_EQ(decide(*engine, udp, 0), accepted());
  ASSERT_EQ(decide(*engine, tcpKey(routed)), captured());
  EXPECT_TRUE(test::decisionOf(engine->flows(), tcpKey(app, 0))->recheck);
  EXPECT_TRUE(test::decisionOf(engine->flows(), udp)->recheck);
  // A captured TCP flow holds no process: once it has its relay session, its packets are answered
  // without an owner check. The other flows check their owner as packets arrive, so they keep the
  // means to do it cheaply.
  EXPECT_FALSE(test::decisionOf(engine->flows(), tcpKey(routed))->recheck);
  EXPECT_EQ(decide(*engine, tcpKey(app, 0), kTcpAck), accepted());
  app.process.kill(SIGKILL);
  app.process.wait();
  // Gone: the flow is looked up afresh, finds nobody and falls back to the
  // fallback route (bypass here), recording the unidentified owner.
  const size_t entries = engine->Status().entries.size();
  EXPECT_EQ(decide(*engine, udp, 0), accepted());
  EXPECT_EQ(engine->Status().ownerFailures, 1u);
  EXPECT_EQ(engine->Status().entries.size(), entries + 1);
}

// A program that runs another in its place keeps its process and its
// sockets; its remembered flows fail their re-check and are decided by the
// rule of the program it now runs, never by the old one's, whether the walk
// or the kernel's record names the owner.
TEST_F(DecideTest, AnOwnerThatRunsAnotherProgramIsDecidedByTheNewProgramsRule) {
  auto engine = routingEngine("bypass");
  Result<std::shared_ptr<kernelAttribution>> attribution = kernelAttribution::start(kUser);
  ASSERT_TRUE(attribution.ok()) << attribution.error().text();
  struct Case {
    const char* name;
    // References to the fixture's path strings, which outlive the table of cases.
    const std::string& before;
    const std::string& after;
    bool udp;
    QueueVerdict first;
    QueueVerdict later;
  };
  const Case cases[] = {
      {"captured udp flow, now a blocked program", proxied, blocked, true, captured(), dropped()},
      {"bypassing udp flow, now a captured program", other, proxied, true, accepted(), captured()},
      {"bypassing tcp flow, now a blocked program", other, blocked, false, accepted(), dropped()},
      {"captured tcp flow without its session, now a program of no rule", proxied, other, false, captured(),
       accepted()},
  };
  for (const bool kernel : {false, true}) {
    // Switches the same engine between the two ways of finding an owner. In the first round no
    // kernel record is held, so the walk has to answer; in the second the record is there.
    context->holdAttribution(kernel ? *attribution : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kernel ? ", kernel record" : ", walk"));
      // The holder's arguments before "--" tell it which program to run in its place on SIGUSR2;
      // what follows are the sockets. The pid and the socket stay the same over the change, so the
      // flow key stays valid.
      Holder app = startHolder(c.before, {"--exec-on-usr2", c.after, "--", c.udp ? "udp4:>127.0.0.1:9" : tcpTo()});
      FlowKey flow = tcpKey(app);
      if (c.udp) {
        flow.protocol = kProtocolUDP;
        flow.destinationPort = 9;
      }
      const uint8_t flags = c.udp ? 0 : kTcpSyn;
      const uint8_t laterFlags = c.udp ? 0 : kTcpAck;
      ASSERT_EQ(decide(*engine, flow, flags), c.first);
      ASSERT_EQ(decide(*engine, flow, laterFlags), c.first);
      const EngineStatus before = engine->Status();

      ASSERT_EQ(::kill(app.pid(), SIGUSR2), 0);
      ASSERT_EQ(readLine(app.out.get()), "ready");  // printed by the program now running
      EXPECT_EQ(decide(*engine, flow, laterFlags), c.later);
      // Sent twice because the first packet is the one that fails the re-check and brings the new
      // decision. The second must get the same answer and not fall back to the old one.
      EXPECT_EQ(decide(*engine, flow, laterFlags), c.later);
      const EngineStatus after = engine->Status();
      // The owner was found each time, just with another executable. A rise here would mean the
      // flow was treated as unidentified and got its verdict from the fallback.
      EXPECT_EQ(after.ownerFailures, before.ownerFailures);
      EXPECT_GT(after.ownerLookupsKernel + after.ownerLookupsProc, before.ownerLookupsKernel + before.ownerLookupsProc);
      if (kernel) {
        EXPECT_GT(after.ownerLookupsKernel, before.ownerLookupsKernel);
      }
      auto decision = test::decisionOf(engine->flows(), flow);
      ASSERT_TRUE(decision);
      // A captured TCP flow cannot be taken over mid-stream: its packets
      // are dropped and nothing new is remembered for it.
      if (c.udp || c.later == accepted()) {
        EXPECT_EQ(decision->owner.executable, c.after);
        EXPECT_EQ(decision->owner.pid, app.pid());
      }
    }
  }
}

// ---- Flow sweep ----

TEST_F(DecideTest, SweepForgetsFlowsOfExitedOwnersAndClosesTheirSessions) {
  auto engine = routingEngine("global");
  Holder gone = startHolder(proxied, {tcpTo(), tcpTo(), "udp4:>127.0.0.1:9"});
  Holder stays = startHolder(proxied, {tcpTo(), tcpTo()});
  const FlowKey goneWithSession = tcpKey(gone, 0);
  const FlowKey goneWithout = tcpKey(gone, 1);
  FlowKey goneUdp = tcpKey(gone, 2);
  goneUdp.protocol = kProtocolUDP;
  goneUdp.destinationPort = 9;
  for (const FlowKey& k : {goneWithSession, goneWithout, tcpKey(stays, 0), tcpKey(stays, 1)})
    ASSERT_EQ(decide(*engine, k), captured());
  ASSERT_EQ(decide(*engine, goneUdp, 0), captured());
  auto session = std::make_shared<CountingSession>();
  test::attachTcp(engine->flows(), goneWithSession, session);

  FlowTable::SweepScratch scratch;
  engine->flows().sweepFlows(std::chrono::steady_clock::now(), scratch);
  // Four TCP flows and one UDP flow. A sweep over live owners must remove nothing, which shows
  // that the removals after the kill are due to the exit.
  EXPECT_EQ(test::flowCount(engine->flows()), 5u);
  EXPECT_EQ(session->closes.load(), 0);

  gone.process.kill(SIGKILL);
  gone.process.wait();
  engine->flows().sweepFlows(std::chrono::steady_clock::now(), scratch);
  EXPECT_EQ(session->closes.load(), 1);
  EXPECT_TRUE(test::decisionOf(engine->flows(), goneWithSession));  // stays until its session ends
  EXPECT_FALSE(test::decisionOf(engine->flows(), goneWithout));
  EXPECT_FALSE(test::decisionOf(engine->flows(), goneUdp));
  EXPECT_TRUE(test::decisionOf(engine->flows(), tcpKey(stays, 0)));
  EXPECT_TRUE(test::decisionOf(engine->flows(), tcpKey(stays, 1)));
  // The TCP flow without a session ended with its socket: its last packets
  // still go to the relay path, looked up by nobody. A UDP flow has no
  // late packets once its socket is closed.
  EXPECT_EQ(test::ended(engine->flows(), goneWithout), endedRoute::capture);
  EXPECT_EQ(test::ended(engine->flows(), goneUdp), std::nullopt);
  int lookups = 0;
  gLookupHook = [&](const FlowKey&) { ++lookups; };
  EXPECT_EQ(decide(*engine, goneWithout, kTcpFin | kTcpAck), captured());
  EXPECT_EQ(lookups, 0);
}

// The sweep takes the time as an argument, so the test moves it forward without sleeping. An idle
// UDP session survives 60 seconds and is closed at 61; the flow itself outlives its session and
// goes after about two minutes.
TEST_F(DecideTest, SweepEndsIdleFlowsAndIdleUdpSessions) {
  auto engine = routingEngine("global");
  Holder app = startHolder(proxied, {"udp4:>127.0.0.1:9"});
  FlowKey flow = tcpKey(app);
  flow.protocol = kProtocolUDP;
  flow.destinationPort = 9;
  ASSERT_EQ(decide(*engine, flow, 0), captured());
  const auto start = std::chrono::steady_clock::now();
  auto session = std::make_shared<CountingSession>();
  session->last = start;
  test::addUdp(engine->flows(), flow, session);

  FlowTable::SweepScratch scratch;
  engine->flows().sweepFlows(start + std::chrono::seconds(60), scratch);
  EXPECT_EQ(session->closes.load(), 0);
  engine->flows().sweepFlows(start + std::chrono::seconds(61), scratch);
  EXPECT_EQ(session->closes.load(), 1);
  EXPECT_EQ(test::udpCount(engine->flows()), 0u);
  EXPECT_TRUE(test::decisionOf(engine->flows(), flow));
  // The decision was last used slightly before `start` was read, so its age here is a little over
  // 119 seconds. Testing at 119 and 121 leaves room for that difference, while the session's time
  // was set to `start` exactly and can be tested on the edge.
  engine->flows().sweepFlows(start + std::chrono::seconds(119), scratch);
  EXPECT_TRUE(test::decisionOf(engine->flows(), flow));
  engine->flows().sweepFlows(start + std::chrono::seconds(121), scratch);
  EXPECT_FALSE(test::decisionOf(engine->flows(), flow));
}

// An hour without a packet would end a captured UDP flow, but a bypassing flow goes by its owner:
// it stays while the process lives. The second sweep uses the present time, so it is the exit and
// not the age that removes it.
TEST_F(DecideTest, SweepKeepsIdleBypassRoutesOfLiveOwners) {
  auto engine = routingEngine("bypass");
  Holder app = startHolder(other, {tcpTo()});
  ASSERT_EQ(decide(*engine, tcpKey(app)), accepted());
  FlowTable::SweepScratch scratch;
  engine->flows().sweepFlows(std::chrono::steady_clock::now() + std::chrono::hours(1), scratch);
  EXPECT_TRUE(test::decisionOf(engine->flows(), tcpKey(app)));
  app.process.kill(SIGKILL);
  app.process.wait();
  engine->flows().sweepFlows(std::chrono::steady_clock::now(), scratch);
  EXPECT_FALSE(test::decisionOf(engine->flows(), tcpKey(app)));
}

// ---- Ended flows ----

TEST_F(DecideTest, LastPacketsOfAnEndedFlowGoWhereItWentWithoutALookupOrAnEntry) {
  struct Case {
    const char* name;
    const char* fallback;
    bool protectedProgram;  // the program `other` is protected
    bool blockedProgram;    // the program is the blocked one
    bool captured;          // else it runs under `other`
    QueueVerdict want;
  };
  const Case cases[] = {
      {"captured", "global", false, false, true, captured()},
      {"blocked", "global", false, true, false, dropped()},
      {"fallback bypass", "bypass", false, false, false, accepted()},
      {"protected program", "global", true, false, false, accepted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto protection = std::make_shared<systemProtection>();
    if (c.protectedProgram) protection->Programs[other] = true;
    auto engine = routingEngine(c.fallback, protection);
    // `captured` is tested first, then `blockedProgram`; with both false the holder runs the
    // program without a rule.
    Holder app = startHolder(c.captured ? proxied : c.blockedProgram ? blocked : other, {tcpTo()});
    const FlowKey flow = tcpKey(app);
    ASSERT_EQ(decide(*engine, flow), c.want);
    ASSERT_EQ(decide(*engine, flow, kTcpAck), c.want);

    app.process.kill(SIGKILL);
    app.process.wait();
    const EngineStatus before = engine->Status();
    int lookups = 0;
    gLookupHook = [&](const FlowKey&) { ++lookups; };
    // The first of these packets finds the owner gone and moves the flow from the decisions to the
    // ended flows; the others are answered from there. The ACK after the RST checks that a reset
    // does not make the engine forget the way.
    for (uint8_t flags : {uint8_t(kTcpAck), uint8_t(kTcpFin | kTcpAck), uint8_t(kTcpRst), uint8_t(kTcpAck)})
      EXPECT_EQ(decide(*engine, flow, flags), c.want) << int(flags);
    // The orphaned socket's FIN carries no uid; it keeps the flow's way too.
    EXPECT_EQ(decide(*engine, flow, kTcpFin | kTcpAck, false), c.want);
    EXPECT_EQ(lookups, 0);
    const EngineStatus after = engine->Status();
    EXPECT_EQ(after.entries.size(), before.entries.size());
    EXPECT_EQ(after.ownerFailures, before.ownerFailures);
    EXPECT_FALSE(test::decisionOf(engine->flows(), flow));
    EXPECT_TRUE(test::ended(engine->flows(), flow));

    // A new connection on the tuple is decided afresh: its owner is looked
    // up (and, the program gone, not found).
    decide(*engine, flow, kTcpSyn);
    // The SYN causes exactly one lookup and removes the ended flow, so a new connection that
    // reuses the ports does not inherit the old one's verdict.
    EXPECT_EQ(lookups, 1);
    EXPECT_FALSE(test::ended(engine->flows(), flow));
    gLookupHook = nullptr;
  }
}

// The fallback is "bypass", so a flow treated as unknown would pass during the pause and leave
// unprotected. Dropping shows that the engine still knows it as captured.
TEST_F(DecideTest, AnEndedCapturedFlowIsDroppedNotPassedWhileRoutingIsPaused) {
  auto engine = routingEngine("bypass");
  Holder app = startHolder(proxied, {tcpTo()});
  const FlowKey flow = tcpKey(app);
  ASSERT_EQ(decide(*engine, flow), captured());
  app.process.kill(SIGKILL);
  app.process.wait();
  ASSERT_EQ(decide(*engine, flow, kTcpFin | kTcpAck), captured());
  EXPECT_TRUE(engine->Pause().ok());
  EXPECT_EQ(decide(*engine, flow, kTcpAck), dropped());
  EXPECT_TRUE(engine->Activate(kRevision).ok());
  EXPECT_EQ(decide(*engine, flow, kTcpAck), captured());
  // The program is gone, so any lookup would have failed and been counted. Zero proves that the
  // ended flow was remembered across the pause and the new activation.
  EXPECT_EQ(engine->Status().ownerFailures, 0u);
}

TEST_F(DecideTest, StatusNamesTheAttributionInForceAndCountsOwnersPerPath) {
  auto engine = routingEngine();
  // Made before the kernel's record was kept: only the walk knows them.
  Holder early = startHolder(proxied, {tcpTo(), tcpTo()});

  EXPECT_EQ(decide(*engine, tcpKey(early, 0)), captured());
  EngineStatus status = engine->Status();
  EXPECT_EQ(status.ownerAttribution, "proc");
  EXPECT_EQ(status.ownerLookupsProc, 1u);
  EXPECT_EQ(status.ownerLookupsKernel, 0u);

  Result<std::shared_ptr<kernelAttribution>> attribution = kernelAttribution::start(kUser);
  ASSERT_TRUE(attribution.ok()) << attribution.error().text();
  context->holdAttribution(*attribution);
  Holder late = startHolder(proxied, {tcpTo(), "udp4:>127.0.0.1:9"});
  FlowKey udpFlow = tcpKey(late, 1);
  udpFlow.protocol = kProtocolUDP;
  udpFlow.destinationPort = 9;

  EXPECT_EQ(decide(*engine, tcpKey(late, 0)), captured());
  EXPECT_EQ(decide(*engine, udpFlow, 0), captured());
  EXPECT_EQ(decide(*engine, tcpKey(early, 1)), captured());
  // Remembered flows are not looked up again.
  EXPECT_EQ(decide(*engine, udpFlow, 0), captured());
  status = engine->Status();
  EXPECT_EQ(status.ownerAttribution, "kernel");
  EXPECT_EQ(status.ownerLookupsKernel, 2u);
  // One from before the record was started and one after it, both for sockets of `early`: with the
  // record in force, a socket it does not know is still found by the walk. The two kernel lookups
  // are the sockets of `late`.
  EXPECT_EQ(status.ownerLookupsProc, 2u);
  EXPECT_EQ(status.ownerFailures, 0u);
  const Json json = status.toJson();
  EXPECT_EQ(json["owner_attribution"], "kernel");
  EXPECT_EQ(json["owner_lookups_kernel"], 2u);

  // A closed capture lets its programs go: the walk answers alone again.
  const std::vector<uint32_t> ids = (*attribution)->programIds();
  attribution->reset();
  context->close();
  EXPECT_EQ(engine->Status().ownerAttribution, "proc");
  // Polled, because the kernel may take a moment to free the programs after the last reference to
  // them is gone.
  EXPECT_TRUE(test::eventually([&] {
    return std::none_of(ids.begin(), ids.end(), [](uint32_t id) { return kernelAttribution::programLoaded(id); });
  }));
}

}  // namespace
}  // namespace velnor
