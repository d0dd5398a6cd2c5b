// The queue client against the real kernel: in the test's private network
// namespace iptables queues the test's own loopback packets to the queue,
// the handler's verdicts decide what arrives, and an nft table after the
// queue counts the marks the packets leave with.
#include "apptraffic/decision/nfqueue_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/capture_context.h"
#include "apptraffic/decision/nfqueue_wire.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;

// The nft script in SetUp() repeats the two ports and the route mark as literals (5555, 5556,
// 0x2a); change them together or the counters stay at zero.
constexpr uint16_t kQueue = 4321;
constexpr uint16_t kUdpPort = 5555;
constexpr uint16_t kTcpPort = 5556;
constexpr uint32_t kRouteMark = 0x2a;
constexpr uid_t kUser = 2345;

// The handler's view of one packet, copied.
struct Seen {
  std::vector<uint8_t> packet;
  uint32_t mark;
  uint32_t uid;
  // Needed beside uid because 0 is a real user, root, and so cannot mean "unknown".
  bool uidPresent;

  std::string udpPayload() const {
    // Where the UDP payload begins. IPv6 has a fixed 40-byte header plus 8 for UDP, with no
    // extension headers expected; IPv4 gives its header length in 32-bit words, so a first byte of
    // 0x45 means 5 * 4 + 8 = 28. A packet shorter than that yields an empty string, but it must
    // hold at least its first byte.
    const size_t header = (packet[0] >> 4) == 6 ? 48 : (packet[0] & 0x0f) * 4 + 8;
    return packet.size() < header ? "" : std::string(packet.begin() + header, packet.end());
  }
  // IPv6 keeps the next header in byte 6, IPv4 the protocol in byte 9.
  uint8_t protocol() const { return (packet[0] >> 4) == 6 ? packet[6] : packet[9]; }
};

// SetUp() installs the rules, start() binds the queue and answers its packets on a second thread,
// and TearDown() ends that thread before removing the rules. Tests send through the rules and then
// compare three views: what the socket received, what the handler saw and what nft counted.
class NetfilterQueueKernel : public testing::Test {
 protected:
  // The rules queue packets from here on, whether or not anyone is bound to the queue, and the
  // kernel drops what it queues to nobody. A test must therefore have the queue open before it
  // sends.
  void SetUp() override {
    for (const char* name : {"iptables", "ip6tables", "nft"}) {
      auto tool = trustedTool(name);
      ASSERT_TRUE(tool.ok()) << tool.error().text();
      tools_[name] = *tool;
    }
    for (const char* ipt : {"iptables", "ip6tables"}) {
      tool(ipt, {"-t", "mangle", "-A", "OUTPUT", "-p", "udp", "--dport", std::to_string(kUdpPort), "-j", "NFQUEUE",
                 "--queue-num", std::to_string(kQueue)});
      // With --syn only the packets that open a connection are queued; the rest of the TCP
      // exchange passes by the handler and gets no mark from it.
      tool(ipt, {"-t", "mangle", "-A", "OUTPUT", "-p", "tcp", "--syn", "--dport", std::to_string(kTcpPort), "-j",
                 "NFQUEUE", "--queue-num", std::to_string(kQueue)});
    }
    // Counts what leaves the queue, by mark, after the mangle table.
    auto counted = commandTimeout(5s, tools_["nft"],
                                  "table inet marks {\n"
                                  " counter routed { }\n counter seven { }\n counter unmarked { }\n"
                                  " chain post {\n  type filter hook postrouting priority 0; policy accept;\n"
                                  "  meta l4proto { tcp, udp } th dport { 5555, 5556 } meta mark 0x2a counter name "
                                  "\"routed\"\n"
                                  "  meta l4proto { tcp, udp } th dport { 5555, 5556 } meta mark 7 counter name "
                                  "\"seven\"\n"
                                  "  meta l4proto { tcp, udp } th dport { 5555, 5556 } meta mark 0 counter name "
                                  "\"unmarked\"\n"
                                  " }\n}\n",
                                  {"-f", "-"});
    // Postrouting comes after the mangle OUTPUT chain, so these counters see accepted packets
    // only, with the mark the verdict gave them. Dropped packets appear in none of them.
    ASSERT_TRUE(counted.ok()) << counted.error().text();
  }

  // Runs even when SetUp() failed halfway, so the removals ignore their errors: a table or tool
  // may not be there.
  void TearDown() override {
    stop();
    // The namespace goes with the test process; remove the rules anyway.
    (void)commandTimeout(5s, tools_["nft"], "", {"delete", "table", "inet", "marks"});
    for (const char* ipt : {"iptables", "ip6tables"}) (void)commandTimeout(5s, tools_[ipt], "", {"-t", "mangle", "-F"});
  }

  // A failed ASSERT returns from this helper only, not from its caller; it is still recorded as
  // fatal, so after a failure in SetUp() the test body does not run.
  void tool(const char* name, const std::vector<std::string>& args) {
    auto r = commandTimeout(5s, tools_[name], "", args);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
  }

  // Reads the number after "packets " in nft's listing: from "packets 2 bytes 74", at + 8 points
  // to the 2 and stoull stops at the space. On failure it returns 0 with the test already marked
  // failed, so an expected 0 cannot pass by accident.
  uint64_t counted(const char* counter) {
    auto r = commandTimeout(5s, tools_["nft"], "", {"list", "counter", "inet", "marks", counter});
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r) return 0;
    const size_t at = r->find("packets ");
    EXPECT_NE(at, std::string::npos) << *r;
    return at == std::string::npos ? 0 : std::stoull(r->substr(at + 8));
  }

  // Opens the queue and runs its receive loop on a thread, answering with
  // `decide` and recording every packet the handler saw.
  void start(std::function<QueueVerdict(const Seen&)> decide, std::span<const uint8_t> extraConfiguration = {}) {
    // The queue is bound on the calling thread, so once start() returns a test may send at once:
    // the packet waits in the queue even if the loop has not begun to receive.
    auto opened = openNetfilterQueue(kQueue);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    queue_ = std::move(opened.value());
    ASSERT_EQ(queue_->number(), kQueue);
    // Applied on top of what opening the queue has set up, and before the loop runs, so the first
    // packet already obeys it.
    if (!extraConfiguration.empty()) {
      Outcome configured = queue_->configure(extraConfiguration);
      ASSERT_TRUE(configured.ok()) << configured.error().text();
    }
    queue_->markStarted();
    // decide is captured by value because the loop goes on using it after start() has returned.
    runner_ = std::async(std::launch::async, [this, decide] {
      queue_->run(
          [this, decide](std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
            Seen seen{{packet.begin(), packet.end()}, mark, uid, uidPresent};
            // Called without the lock, so a handler may sleep or close the queue while the test
            // thread reads seen(). The packet is recorded before the verdict is returned; a test
            // that has received a packet will therefore find it in seen() without waiting.
            const QueueVerdict verdict = decide(seen);
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(seen));
            return verdict;
          },
          [this](const Error& error) {
            std::lock_guard lock(mu_);
            failures_.push_back(error.text());
          });
    });
  }

  // Works in any state: without start() both checks skip, and after a test that closed the queue
  // itself it closes once more and finds the loop ended. Waiting does not use up the future, so
  // runner_ stays valid.
  void stop() {
    if (queue_) queue_->close();
    if (runner_.valid()) {
      // The future of std::async waits without limit when destroyed; this bounded wait is what
      // reports a stuck loop with a message.
      ASSERT_EQ(runner_.wait_for(10s), std::future_status::ready) << "the receive loop did not end";
    }
  }

  // Returns a copy made under the lock, so the caller can walk it while the loop thread appends
  // more.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

  std::map<std::string, std::string> tools_;
  std::unique_ptr<netfilterQueue> queue_;
  std::future<void> runner_;
  // Guards seen_ and failures_, which the loop thread writes and the test thread reads.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> failures_;
};

// The storage fits either family, but socket calls want the size of the actual address, so that is
// handed back through length. Any family other than AF_INET is treated as IPv6.
sockaddr_storage loopback(int family, uint16_t port, socklen_t& length) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  return ss;
}

UniqueFd listener(int family, int type, uint16_t port) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A packet that never comes ends the wait after ten seconds as a failed expectation instead of
  // hanging the test; accepting on a stream socket is bounded the same way.
  const timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  socklen_t length;
  const sockaddr_storage address = loopback(family, port, length);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// Opens a fresh socket for each datagram, so a mark set for one packet cannot carry over to the
// next.
void sendUdp(int family, const std::string& text, int mark = 0) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  if (mark) {
    // The mark has to be on the socket before sending, so that the packet already carries it when
    // it reaches the queue rule. Setting it needs network administration rights.
    ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  }
  socklen_t length;
  const sockaddr_storage to = loopback(family, kUdpPort, length);
  // Success here says nothing about the verdict: the packet is handed to the queue and the call
  // returns, so a packet dropped later still counts as sent in full.
  ASSERT_EQ(::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), length),
            static_cast<ssize_t>(text.size()));
}

// Errors, the timeout included, come back as text, so a failed comparison prints the reason in
// place of the missing payload.
std::string receive(const UniqueFd& fd) {
  char buffer[2048];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return n < 0 ? "<nothing: " + systemErrorText(errno) + ">" : std::string(buffer, static_cast<size_t>(n));
}

TEST_F(NetfilterQueueKernel, AcceptedPacketsArriveWithTheHandlersMark) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  UniqueFd v6 = listener(AF_INET6, SOCK_DGRAM, kUdpPort);
  // The first value of a verdict is 1 to accept and 0 to drop, the second the mark the packet
  // leaves with.
  start([](const Seen&) { return QueueVerdict{1, kRouteMark}; });

  sendUdp(AF_INET, "over ipv4");
  EXPECT_EQ(receive(v4), "over ipv4");
  sendUdp(AF_INET6, "over ipv6");
  EXPECT_EQ(receive(v6), "over ipv6");

  // Each packet was received before the next was sent, so the order is fixed: IPv4 first, then
  // IPv6.
  const std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].packet[0] >> 4, 4);
  EXPECT_EQ(s[0].protocol(), IPPROTO_UDP);
  EXPECT_EQ(s[0].udpPayload(), "over ipv4");
  EXPECT_EQ(s[1].packet[0] >> 4, 6);
  EXPECT_EQ(s[1].udpPayload(), "over ipv6");
  for (const Seen& one : s) {
    // The handler sees the mark from before its verdict, here none, while nft below counts the
    // mark from after it.
    EXPECT_EQ(one.mark, 0u);
    EXPECT_TRUE(one.uidPresent);
    // The test process sends these itself, as root.
    EXPECT_EQ(one.uid, 0u);
  }
  EXPECT_EQ(counted("routed"), 2u);
  EXPECT_EQ(counted("unmarked"), 0u);
  EXPECT_TRUE(failures().empty());
}

TEST_F(NetfilterQueueKernel, DroppedPacketsVanish) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  start([](const Seen& s) { return QueueVerdict{s.udpPayload() == "drop me" ? 0u : 1u, 0}; });

  sendUdp(AF_INET, "drop me");
  sendUdp(AF_INET, "keep me");
  // Verdicts go out in arrival order: had the first packet passed, it would
  // be read first.
  EXPECT_EQ(receive(v4), "keep me");
  EXPECT_EQ(seen().size(), 2u);
  // Only "keep me" got as far as postrouting; with both accepted the count would be 2.
  EXPECT_EQ(counted("unmarked"), 1u);
}

TEST_F(NetfilterQueueKernel, AnExistingMarkAcceptedUnchangedLeavesAsItCame) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  start([](const Seen& s) { return QueueVerdict{1, s.mark}; });

  sendUdp(AF_INET, "marked", 7);
  EXPECT_EQ(receive(v4), "marked");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].mark, 7u);
  // Passing back the mark it was given keeps the 7; a verdict that cleared it would show up under
  // "unmarked".
  EXPECT_EQ(counted("seven"), 1u);
  EXPECT_EQ(counted("unmarked"), 0u);
}

TEST_F(NetfilterQueueKernel, HandlerLearnsTheSendingUser) {
  test::addTestUser(kUser);
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  start([](const Seen&) { return QueueVerdict{1, 0}; });

  // The uid comes from the socket that sends, so the datagram needs a process of that user; bash
  // opens one through its /dev/udp path.
  test::SpawnOptions asUser;
  asUser.uid = kUser;
  asUser.gid = kUser;
  const test::RunResult sent = test::run(
      {"/bin/bash", "-c", "printf 'from the user' >/dev/udp/127.0.0.1/" + std::to_string(kUdpPort)}, asUser);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(receive(v4), "from the user");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_TRUE(seen()[0].uidPresent);
  EXPECT_EQ(seen()[0].uid, kUser);
}

TEST_F(NetfilterQueueKernel, ADroppedSynIsRetriedAndTheAcceptedOneConnects) {
  UniqueFd server = listener(AF_INET, SOCK_STREAM, kTcpPort);
  // Atomic because the handler counts on the loop thread, not on the thread of the test.
  std::atomic<int> syns{0};
  start([&syns](const Seen&) { return ++syns == 1 ? QueueVerdict{0, 0} : QueueVerdict{1, kRouteMark}; });

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  socklen_t length;
  const sockaddr_storage to = loopback(AF_INET, kTcpPort, length);
  // The sender is not told of the drop, so connect() blocks until TCP's timer sends the SYN again,
  // about a second later, and that one is accepted.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), length), 0) << systemErrorText(errno);
  UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted.valid());

  const std::vector<Seen> s = seen();
  ASSERT_EQ(s.size(), 2u);
  for (const Seen& one : s) EXPECT_EQ(one.protocol(), IPPROTO_TCP);
  // The same SYN twice: same source port, the retransmission of the first.
  const size_t ports = (s[0].packet[0] & 0x0f) * 4;
  // The TCP header follows the IPv4 header, and its first four bytes are the source and
  // destination ports: bytes 20 to 23 when the header has no options.
  EXPECT_EQ(std::vector<uint8_t>(s[0].packet.begin() + ports, s[0].packet.begin() + ports + 4),
            std::vector<uint8_t>(s[1].packet.begin() + ports, s[1].packet.begin() + ports + 4));
  // Only the accepted SYN carries the mark. The client's later packets to this port are not queued
  // and count as unmarked, so that counter is not checked here.
  EXPECT_EQ(counted("routed"), 1u);
}

TEST_F(NetfilterQueueKernel, TruncatedCopiesAreDroppedWithoutAskingTheHandler) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  // Copy only 40 bytes of each packet: a 28-byte header plus 12 payload bytes.
  start([](const Seen&) { return QueueVerdict{1, 0}; }, queueParameterAttributes(40));

  // 28 + 100 = 128 bytes exceed the 40 copied, while "fits whole" makes 28 + 10 = 38 and arrives
  // complete.
  sendUdp(AF_INET, std::string(100, 'x'));
  sendUdp(AF_INET, "fits whole");
  EXPECT_EQ(receive(v4), "fits whole");
  // One packet seen although two were sent: the long one never reached the handler, and since it
  // was not received first either, it was dropped rather than let through.
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].udpPayload(), "fits whole");
  EXPECT_TRUE(failures().empty());
}

// A burst of large packets while the handler is busy overflows the socket's
// receive buffer; the kernel lets those packets pass and says so once
// (ENOBUFS). The queue itself is fine: capture must go on.
TEST_F(NetfilterQueueKernel, AReceiveBufferOverrunIsCountedAndReceivingGoesOn) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  // The two flags pace the threads: busy tells the test that the handler is holding up the loop,
  // burstSent lets the handler go on once everything is queued.
  std::atomic<bool> busy{false};
  std::atomic<bool> burstSent{false};
  start([&](const Seen& s) {
    if (s.udpPayload() == "first") {
      busy.store(true);
      // Gives up after 500 * 10 ms = 5 s, so a test that stops early cannot hold the loop beyond
      // the 10 s that stop() waits.
      for (int i = 0; i < 500 && !burstSent.load(); ++i) std::this_thread::sleep_for(10ms);
    }
    return QueueVerdict{1, 0};
  });
  // Whatever net.core.rmem_max says, the helper gets the buffer it asked for.
  EXPECT_GE(queue_->receiveBufferBytes(), 2 * 1048576);

  sendUdp(AF_INET, "first");
  // Without this wait the loop might read the burst as it arrives, and the buffer would never
  // fill.
  ASSERT_TRUE(test::eventually([&] { return busy.load(); }));
  // Each datagram from its own socket, so no send buffer fills up while
  // the packets wait in the queue.
  const std::string large(60000, 'b');
  // 120 * 60000 bytes is 7.2 million, more than three times the 2 MiB the buffer was just shown to
  // have at least.
  for (int i = 0; i < 120; ++i) sendUdp(AF_INET, large);
  burstSent.store(true);

  // The loop thread is stuck in the handler during the burst and can count the overrun only after
  // burstSent frees it, hence the polling.
  ASSERT_TRUE(test::eventually([&] { return queue_->overruns() > 0; })) << "no overrun happened";
  // A packet sent after the burst is still handed to the handler. (It may
  // itself meet a full buffer while the backlog is read: then send again.)
  bool handled = false;
  for (int attempt = 0; attempt < 20 && !handled; ++attempt) {
    sendUdp(AF_INET, "after the burst");
    handled = test::eventually(
        [&] {
          // Looks for the payload instead of counting packets, because how many of the burst were
          // queued, and how many retries were needed, varies from run to run.
          for (const Seen& one : seen())
            if (one.udpPayload() == "after the burst") return true;
          return false;
        },
        250);
  }
  EXPECT_TRUE(handled) << "the queue stopped receiving; " << seen().size() << " packets seen";
  // An overrun is counted, not reported as a failure. front() is evaluated only when the
  // expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(failures().empty()) << failures().front();
}

TEST_F(NetfilterQueueKernel, CloseEndsABlockedLoop) {
  start([](const Seen&) { return QueueVerdict{1, 0}; });
  std::this_thread::sleep_for(100ms);  // let run() block in its receive
  // Closing from a second thread lets the test put a time limit on close() itself as well as on
  // the loop.
  auto closing = std::async(std::launch::async, [this] { queue_->close(); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "close did not return";
  ASSERT_EQ(runner_.wait_for(10s), std::future_status::ready) << "the receive loop did not end";
  queue_->close();
  // After closing, a verdict counts as delivered, since a handler still at work may return one
  // late; configuring a closed queue is an error.
  EXPECT_TRUE(queue_->verdict(1, 1, 0).ok());
  Outcome configured = queue_->configure(queueBindAttributes());
  EXPECT_FALSE(configured.ok());
  EXPECT_TRUE(failures().empty());
}

TEST_F(NetfilterQueueKernel, CloseFromTheHandlerEndsTheLoop) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  // Here close() runs on the loop's own thread, so it must not wait for the loop to end: it would
  // be waiting for itself.
  start([this](const Seen&) {
    queue_->close();
    return QueueVerdict{1, 0};
  });
  sendUdp(AF_INET, "last");
  ASSERT_EQ(runner_.wait_for(10s), std::future_status::ready) << "the receive loop did not end";
  // The handler's packet is recorded although the queue was closed under it. Whether the packet
  // still arrives is left open, so nothing is received here.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(NetfilterQueueKernel, ACaptureStopsDecidingBeforeItsRelaysClose) {
  UniqueFd v4 = listener(AF_INET, SOCK_DGRAM, kUdpPort);
  // The context runs the loop in this test, not start(); queue_ and runner_ stay empty and stop()
  // has nothing to do.
  auto opened = openNetfilterQueue(kQueue);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto context = std::make_shared<CaptureContext>();
  std::atomic<int> decided{0};
  context->serveQueue(
      std::move(*opened),
      [&](std::span<const uint8_t>, uint32_t, uint32_t, bool) {
        ++decided;
        return QueueVerdict{1, kRouteMark};
      },
      [this](const Error& error) {
        std::lock_guard lock(mu_);
        failures_.push_back(error.text());
      });
  sendUdp(AF_INET, "while served");
  // Waiting for the nft counter, not for decided, makes sure the verdict has gone out and the
  // packet has left the queue before the context is closed.
  ASSERT_TRUE(test::eventually([&] { return counted("routed") == 1; })) << decided.load() << " decided";

  // A packet queued while the relays close finds no one deciding any more
  // (with nobody bound to the queue the kernel drops it, so the send may fail).
  int decidedAtRelays = -1;
  // The callback runs at the point where the relays would close. It notes how many decisions had
  // been made by then, and the starting value of -1 would reveal that it was never called.
  context->close([&] {
    decidedAtRelays = decided.load();
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length;
    const sockaddr_storage to = loopback(AF_INET, kUdpPort, length);
    (void)::sendto(fd.get(), "late", 4, 0, reinterpret_cast<const sockaddr*>(&to), length);
  });
  // A decision on the late packet would come from another thread; this gives it time to show
  // before the count is compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(decidedAtRelays, 1);
  EXPECT_EQ(decided.load(), 1);
  EXPECT_EQ(context->queue(), nullptr);
  EXPECT_TRUE(failures().empty()) << failures().front();
}

TEST_F(NetfilterQueueKernel, AQueueBoundByAnotherSocketIsRefused) {
  // The kernel lets one socket at a time bind a queue number, so this one has to stay open while
  // the second tries.
  auto first = openNetfilterQueue(kQueue);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = openNetfilterQueue(kQueue);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "netfilter configuration: operation not permitted");
  // After the first lets go, the number is free again.
  first.value().reset();
  auto third = openNetfilterQueue(kQueue);
  EXPECT_TRUE(third.ok()) << third.error().text();
}

}  // namespace
}  // namespace velnor
