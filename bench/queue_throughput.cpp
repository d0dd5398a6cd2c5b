// What queueing every packet costs: bulk TCP throughput of a bypassing flow
// whose every packet goes through the helper's netfilter queue client and
// the packet step (owner re-check included), as a ratio of the same flow
// left unqueued, measured interleaved in one run.
//
// In private namespaces: a veth pair with MTU 1500 (segmentation offload off
// on the sending side, so the output hook sees wire-sized packets) joins this
// namespace (198.18.0.1) to a far one (198.18.0.2) that holds the sink. The
// sender is a real process of a test user, so the owner lookup and its
// re-checks are real. iptables' NFQUEUE target queues the flows to port
// kQueuedPort; flows to kDirectPort go unqueued. An nft counter confirms the
// packet sizes and counts the queued packets.
//
// Needs root. Usage: queue_throughput [SECONDS_PER_LEG] [ROUNDS]
// (defaults 3 and 3; every leg is bounded by its seconds plus 10 s).
// The same program is the sender when run as: queue_throughput --send ADDR PORT SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/decision/nfqueue_linux.h"
#include "tests/support/hex.h"
#include "tests/support/no_capture.h"
#include "tests/support/sandbox.h"
#include "tests/support/empty_snapshot.h"

using namespace velnor;
using namespace velnor::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kUser = 47791;
constexpr uint16_t kQueue = 3917;
constexpr uint16_t kQueuedPort = 5001;
constexpr uint16_t kDirectPort = 5002;
constexpr uint32_t kCaptureMark = 0x5a000020;
constexpr const char* kNear = "198.18.0.1";
constexpr const char* kFar = "198.18.0.2";

// The sender: writes for `seconds`, then closes; prints the bytes written.
int sendBulk(const char* address, int port, double seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    return 1;
  }
  static char block[256 * 1024];
  std::memset(block, 'x', sizeof block);
  long long total = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const ssize_t n = ::send(fd, block, sizeof block, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("send");
      return 1;
    }
    total += n;
  }
  ::shutdown(fd, SHUT_WR);
  char drain[64];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  std::printf("%lld\n", total);
  return 0;
}

RunResult shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

bool must(const std::string& command) {
  auto r = shell(command);
  if (r.status != 0) std::fprintf(stderr, "failed: %s\n%s%s", command.c_str(), r.out.c_str(), r.err.c_str());
  return r.status == 0;
}

// A listening socket in the far namespace, accepted from this one's threads.
UniqueFd farListener(uint16_t port) {
  UniqueFd fd;
  std::thread([&] {
    UniqueFd ns(::open("/run/netns/far", O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, kFar, &at.sin_addr);
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 4) != 0) fd.reset();
  }).join();
  return fd;
}

// Receives one connection to the end: bytes and seconds from first to last.
struct Received {
  long long bytes = 0;
  double seconds = 0;
};

Received sink(int listener, int timeoutMs) {
  Received got;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return got;
  UniqueFd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!c) return got;
  const timeval limit{timeoutMs / 1000, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  static char buffer[1 << 20];
  Clock::time_point first{}, last{};
  for (;;) {
    const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    last = Clock::now();
    if (got.bytes == 0) first = last;
    got.bytes += n;
  }
  got.seconds = std::chrono::duration<double>(last - first).count();
  return got;
}

// Packets and bytes the nft counter `name` has seen, read and reset.
std::pair<long long, long long> takeCounter(const char* name) {
  auto r = shell(std::string("nft reset counter inet qbench ") + name);
  long long packets = 0, bytes = 0;
  if (auto at = r.out.find("packets "); at != std::string::npos) packets = std::atoll(r.out.c_str() + at + 8);
  if (auto at = r.out.find("bytes "); at != std::string::npos) bytes = std::atoll(r.out.c_str() + at + 6);
  return {packets, bytes};
}

struct Leg {
  double bitsPerSecond = 0, packetsPerSecond = 0, meanPacketBytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--send") return sendBulk(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 77;
  }
  const double seconds = std::clamp(argc > 1 ? std::atof(argv[1]) : 3.0, 0.5, 30.0);
  const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, 20);
  enterSandbox();
  addTestUser(kUser, "qbench");

  if (!must("ip netns add far") ||
      !must("ip link add vq0 mtu 1500 type veth peer name vq1 mtu 1500 netns far") ||
      !must(std::string("ip addr add ") + kNear + "/30 dev vq0") || !must("ip link set vq0 gso_max_segs 1 up") ||
      !must(std::string("ip -n far addr add ") + kFar + "/30 dev vq1") || !must("ip -n far link set vq1 up") ||
      !must("ip -n far link set lo up"))
    return 1;
  if (!must("iptables -t mangle -A OUTPUT -o vq0 -p tcp --dport " + std::to_string(kQueuedPort) +
            " -j NFQUEUE --queue-num " + std::to_string(kQueue)) ||
      !must("nft -f - <<'EOF'\ntable inet qbench {\n counter queued { }\n counter direct { }\n"
            " chain post {\n  type filter hook postrouting priority 0; policy accept;\n"
            "  oifname \"vq0\" tcp dport " +
            std::to_string(kQueuedPort) + " counter name \"queued\"\n  oifname \"vq0\" tcp dport " +
            std::to_string(kDirectPort) + " counter name \"direct\"\n }\n}\nEOF"))
    return 1;

  // The desktop user's session: the host process and the sender program.
  ::mkdir("/tmp/qbench", 0755);
  char self[4096];
  const ssize_t selfLength = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength <= 0) return 1;
  const std::string sender = installProgram(std::string(self, static_cast<size_t>(selfLength)), "/tmp/qbench/sender");
  SpawnOptions asUser;
  asUser.uid = kUser;
  asUser.gid = kUser;
  Child host = spawn({"/bin/sleep", "infinity"}, asUser);
  if (!eventually([&] {
        struct stat st;
        return ::stat(("/proc/" + std::to_string(host.pid())).c_str(), &st) == 0 && st.st_uid == kUser;
      }))
    return 1;

  auto context = std::make_shared<CaptureContext>();
  auto created = NewEngine(host.pid(), kUser, std::make_unique<test::ContextCapture>(context, kCaptureMark));
  if (!created) {
    std::fprintf(stderr, "engine: %s\n", created.error().text().c_str());
    return 1;
  }
  std::unique_ptr<Engine> engine = std::move(*created);
  Json snapshotJson = test::emptySnapshot("bypass");
  auto snapshot = DecodeSnapshot(snapshotJson.dump());
  if (!snapshot || !engine->Prepare(&*snapshot) || !engine->Activate(test::kEmptySnapshotRevision)) {
    std::fprintf(stderr, "activation failed\n");
    return 1;
  }

  auto opened = openNetfilterQueue(kQueue);
  if (!opened) {
    std::fprintf(stderr, "queue: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::atomic<long long> decided{0}, unexpected{0}, failures{0};
  // Off for the reference leg that measures the queue client alone.
  std::atomic<bool> deciding{true};
  // Served as an installed capture serves it: on the packets lane of the
  // capture's runtime.
  context->serveQueue(
      std::move(*opened),
      [&](std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
        if (!deciding.load(std::memory_order_relaxed)) return QueueVerdict{1, mark};
        const QueueVerdict v = engine->decide(packet, mark, uid, uidPresent);
        decided.fetch_add(1, std::memory_order_relaxed);
        if (v.verdict != 1 || v.mark != mark) unexpected.fetch_add(1, std::memory_order_relaxed);
        return v;
      },
      [&](const Error&) { failures.fetch_add(1); });

  UniqueFd queuedListener = farListener(kQueuedPort);
  UniqueFd directListener = farListener(kDirectPort);
  if (!queuedListener || !directListener) {
    std::fprintf(stderr, "far listeners failed\n");
    return 1;
  }

  auto runLeg = [&](bool queued, bool decide) {
    deciding.store(decide);
    const uint16_t port = queued ? kQueuedPort : kDirectPort;
    takeCounter(queued ? "queued" : "direct");
    const int limitMs = static_cast<int>(seconds * 1000) + 10000;
    Received got;
    std::thread receiver([&] { got = sink(queued ? queuedListener.get() : directListener.get(), limitMs); });
    auto sent = run({sender, "--send", kFar, std::to_string(port), std::to_string(seconds)}, asUser);
    receiver.join();
    const auto [packets, bytes] = takeCounter(queued ? "queued" : "direct");
    Leg leg;
    if (sent.status != 0 || got.seconds <= 0) {
      std::fprintf(stderr, "leg failed (%d): %s\n", sent.status, sent.err.c_str());
      return leg;
    }
    leg.bitsPerSecond = got.bytes * 8 / got.seconds;
    leg.packetsPerSecond = packets / got.seconds;
    leg.meanPacketBytes = packets ? double(bytes) / packets : 0;
    return leg;
  };

  std::printf("%-6s %-11s %12s %12s %16s\n", "round", "leg", "Mbit/s", "packets/s", "mean packet B");
  const char* names[3] = {"queued", "unqueued", "queue only"};
  std::vector<double> ratios, queueOnlyRatios, queuedRates, queuedPackets;
  for (int r = 0; r < rounds; ++r) {
    Leg legs[3];
    // Rotate the order of the legs, so drift of the machine's load does not
    // favour one of them.
    for (int i = 0; i < 3; ++i) {
      const int which = (i + r) % 3;
      legs[which] = runLeg(which != 1, which == 0);
    }
    for (int i = 0; i < 3; ++i)
      std::printf("%-6d %-11s %12.0f %12.0f %16.0f\n", r + 1, names[i], legs[i].bitsPerSecond / 1e6,
                  legs[i].packetsPerSecond, legs[i].meanPacketBytes);
    std::fflush(stdout);
    if (legs[1].bitsPerSecond > 0) {
      ratios.push_back(legs[0].bitsPerSecond / legs[1].bitsPerSecond);
      queueOnlyRatios.push_back(legs[2].bitsPerSecond / legs[1].bitsPerSecond);
    }
    queuedRates.push_back(legs[0].bitsPerSecond);
    queuedPackets.push_back(legs[0].packetsPerSecond);
  }
  context->close();

  const double lo = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  const double hi = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  std::printf("ratio queued/unqueued: median %.2f (min %.2f, max %.2f) over %zu rounds\n", median(ratios), lo, hi,
              ratios.size());
  std::printf("queue client alone (every packet accepted without the packet step): median ratio %.2f\n",
              median(queueOnlyRatios));
  std::printf("queued: median %.0f Mbit/s, %.0f packets/s through the queue and the packet step\n",
              median(queuedRates) / 1e6, median(queuedPackets));
  std::printf("packets decided %lld, not passed unmarked %lld, owner failures %llu, queue failures %lld\n",
              decided.load(), unexpected.load(), static_cast<unsigned long long>(engine->Status().ownerFailures),
              failures.load());
  const bool sound = ratios.size() == static_cast<size_t>(rounds) && unexpected.load() == 0 && failures.load() == 0;
  return sound ? 0 : 1;
}
