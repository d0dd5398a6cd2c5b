// Side-by-side UDP throughput of a desktop program: through the helper's UDP
// relay and v2ray (captured), and through v2ray's UDP association used
// directly by the same program. 1,200-byte payloads, request/response and
// one-way, several interleaved rounds. Needs root; runs in private
// namespaces. Usage: udp_relay_throughput [SECONDS_PER_PHASE] [ROUNDS] [queue]
//
// Each leg runs three phases: request/response, one-way as fast as the
// sender can, and one-way paced at VELNOR_UDP_PACE datagrams per second
// (default 10,000) in bursts of VELNOR_UDP_BURST (default 1); with
// VELNOR_UDP_PACED_ONLY=1 only that phase runs. Per leg it also prints where one-way datagrams were lost:
// the kernel's drops at the helper's listener, at the core's UDP socket and
// at the sink (each socket's receive buffer full), and the helper's own;
// and the CPU time the helper's relay threads spent per datagram they
// handled (requests, replies and one-way datagrams that reached its
// listener), which a loaded machine disturbs far less than the rates.
//
// By default the capture's road is built by hand (mark, route, TPROXY) and
// flows are decided by calling the packet step, which runs on any kernel.
// With "queue" the helper installs its whole capture table, so every
// datagram of the program also passes the netfilter queue and the packet
// step as in real use; that needs the nftables queue expression.
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <fstream>
#include <map>
#include <cstdlib>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cores.h"
#include "tests/support/udp_capture.h"

using namespace velnor;
using namespace velnor::test;

namespace {

// Counts what arrives at the one-way sink: the paced phase's datagrams are
// told apart by their filling.
class Sink {
 public:
  explicit Sink(uint16_t port) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1, size = 8 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "198.51.100.7", &a.sin_addr);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] {
      char buffer[65536];
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        while (::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) (buffer[0] == 'p' ? paced_ : count_).fetch_add(1);
      }
    });
  }
  ~Sink() {
    stop_.store(true);
    thread_.join();
  }
  long take() { return count_.exchange(0); }
  long takePaced() { return paced_.exchange(0); }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::atomic<long> paced_{0};
  std::thread thread_;
};

// Datagrams each local UDP port's sockets dropped so far (receive buffer
// full), from the kernel's socket tables of this namespace.
std::map<uint16_t, unsigned long> socketDrops() {
  std::map<uint16_t, unsigned long> drops;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, word;
      fields >> slot >> local;
      unsigned long last = 0;
      while (fields >> word) last = std::strtoul(word.c_str(), nullptr, 10);
      drops[static_cast<uint16_t>(std::strtoul(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16))] += last;
    }
  }
  return drops;
}

// CPU time so far of this process's relay threads (the only ones that run
// at the relays' lower priority), read through each thread's CPU clock.
double relayCpuSeconds() {
  double total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis; nice is the 19th field.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    if (std::atoi(field.c_str()) != 10) continue;
    // The kernel's per-thread CPU clock id (CPUCLOCK_SCHED, per thread).
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec t{};
    if (::clock_gettime(clock, &t) == 0) total += t.tv_sec + t.tv_nsec / 1e9;
  }
  ::closedir(tasks);
  return total;
}

struct Leg {
  double handled = 0;  // datagrams through the helper: requests, replies, one-way
  double rr = 0, rrLoss = 0, sent = 0, received = 0, pacedSent = 0, pacedReceived = 0;
};

Leg runLeg(const std::string& client, const std::vector<std::string>& extra, double seconds, double pace,
           Sink& sink) {
  // The load runs at the lowest priority in both legs: a sender that spins
  // must not starve the helper's lease watcher on a slow machine, which
  // would end routing in the middle of a leg.
  const char* burst = std::getenv("VELNOR_UDP_BURST");
  const bool pacedOnly = std::getenv("VELNOR_UDP_PACED_ONLY") != nullptr;
  std::vector<std::string> argv{"/usr/bin/nice", "-n", "19", client, extra[0], "1200",
                                (pacedOnly ? "0/" : "") + std::to_string(seconds), "198.51.100.7", "7300", "7301",
                                std::to_string(pace) + "x" + (burst ? burst : "1")};
  argv.insert(argv.end(), extra.begin() + 1, extra.end());
  SpawnOptions options;
  options.uid = kAppUid;
  options.gid = kAppUid;
  sink.take();
  sink.takePaced();
  auto result = run(argv, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Leg leg;
  std::istringstream out(result.out);
  std::string word;
  long exchanges = 0, lost = 0, sent = 0, paced = 0;
  while (out >> word) {
    if (word == "rr") out >> exchanges >> lost;
    if (word == "oneway") out >> sent;
    if (word == "paced") out >> paced;
  }
  leg.handled = 2.0 * exchanges + lost + sent + paced;
  leg.rr = exchanges / seconds;
  leg.rrLoss = exchanges + lost ? double(lost) / (exchanges + lost) : 0;
  leg.sent = sent / seconds;
  leg.received = sink.take() / seconds;
  leg.pacedSent = paced / seconds;
  leg.pacedReceived = sink.takePaced() / seconds;
  if (result.status != 0) std::fprintf(stderr, "client failed (%d): %s\n", result.status, result.err.c_str());
  return leg;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 77;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool queued = argc > 3 && std::string(argv[3]) == "queue";
  const double pace = std::getenv("VELNOR_UDP_PACE") ? std::atof(std::getenv("VELNOR_UDP_PACE")) : 10000;
  enterSandbox();
  addTestUser(kAppUid, "udpbench");
  ::mkdir("/run/v2ray", 0700);
  auto core = V2rayCore::start({{kDefaultUser, hex64(2), "rule-0"}}, "/run/v2ray");
  if (!core) return 1;
  std::unique_ptr<Engine> engine;
  if (queued) {
    // The remotes on a device of their own; the helper's table captures
    // everything the user sends except to loopback, so the direct leg's
    // association with the core stays uncaptured.
    sh("ip link add d0 type dummy && ip link set d0 up && ip addr add 198.51.100.1/24 dev d0 && "
       "ip addr add 198.51.100.7/24 dev d0");
    auto created = NewEngine(hostProcess(), kAppUid);
    if (!created.ok()) {
      std::fprintf(stderr, "engine: %s\n", created.error().text().c_str());
      return 1;
    }
    engine = std::move(*created);
    Json snapshot = {{"schema_version", 2},
                     {"revision", kRevision},
                     {"host", "127.0.0.1"},
                     {"port", core->port()},
                     {"default_username", kDefaultUser},
                     {"default_password", hex64(2)},
                     {"fallback_action", "global"},
                     {"rules", Json::array()},
                     {"node_protection",
                      {{"runtime_id", hex(0x61, 32)}, {"revision", kRevision}, {"sequence", 1}, {"nodes", Json::array()}}}};
    auto decoded = DecodeSnapshot(snapshot.dump());
    if (!decoded.ok() || !engine->Prepare(&*decoded).ok() || !engine->Activate(kRevision).ok()) {
      std::fprintf(stderr, "capture did not start: %s\n", engine->Status().toJson().dump().c_str());
      return 1;
    }
  } else {
    engine = routingEngine(core->port());
    if (!engine) return 1;
    captureUdpOf(kAppUid, listenerPort(*engine));
    // The direct leg talks to the core on loopback itself: only datagrams to
    // the remotes are captured.
    sh("nft insert rule inet udptest out ip daddr 127.0.0.0/8 return");
  }
  EchoServer echo("198.51.100.7", 7300);
  Sink sink(7301);
  ::mkdir("/tmp/udpbench", 0755);
  const std::string client = installFixture("udp_bench_client", "/tmp/udpbench/client");

  std::printf("%-6s %-9s %12s %9s %14s %14s %9s %14s\n", "round", "leg", "rr/s", "rr loss", "one-way sent/s",
              "one-way rcvd/s", "loss", "helper drops");
  std::vector<Leg> captured, direct;
  for (int r = 0; r < rounds; ++r) {
    for (bool viaHelper : {true, false}) {
      // The packet step decides the captured flow as the queue would; each
      // run of the client has a new source port, so the rule matches by uid
      // and destination for the bench: decide after the client bound.
      Leg leg;
      const uint64_t droppedBefore = engine->dropped();
      const auto dropsBefore = socketDrops();
      const double cpuBefore = relayCpuSeconds();
      if (viaHelper) {
        // The captured client's flows are decided on their first packet by
        // the capture; here every flow of the user is routed by a decision
        // made from the socket table while the client runs.
        std::atomic<bool> done{false};
        std::thread decider([&] {
          std::set<std::string> seen;
          while (!queued && !done.load() && seen.empty()) {
            auto r = run({"/bin/sh", "-c", "ss -Hun state all src 198.51.100.1 | awk '{print $4}'"});
            std::istringstream lines(r.out);
            for (std::string local; lines >> local;) {
              if (!seen.insert(local).second) continue;
              auto colon = local.rfind(':');
              uint16_t port = static_cast<uint16_t>(std::atoi(local.c_str() + colon + 1));
              engine->decide(udpPacket("198.51.100.1", port, "198.51.100.7", 7300), 0, kAppUid, true);
              engine->decide(udpPacket("198.51.100.1", port, "198.51.100.7", 7301), 0, kAppUid, true);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        leg = runLeg(client, {"captured"}, seconds, pace, sink);
        done.store(true);
        decider.join();
        captured.push_back(leg);
      } else {
        leg = runLeg(client, {"direct", std::to_string(core->port()), kDefaultUser, hex64(2)}, seconds, pace, sink);
        direct.push_back(leg);
      }
      std::printf("%-6d %-9s %12.0f %8.2f%% %14.0f %14.0f %8.2f%% %14llu\n", r + 1, viaHelper ? "captured" : "direct",
                  leg.rr, leg.rrLoss * 100, leg.sent, leg.received,
                  leg.sent > 0 ? (1 - leg.received / leg.sent) * 100 : 0.0,
                  static_cast<unsigned long long>(engine->dropped() - droppedBefore));
      const double cpu = relayCpuSeconds() - cpuBefore;
      auto dropsAfter = socketDrops();
      auto dropped = [&](uint16_t port) {
        auto before = dropsBefore.find(port);
        return dropsAfter[port] - (before == dropsBefore.end() ? 0 : before->second);
      };
      const unsigned long listenerDrops = dropped(listenerPort(*engine));
      const double handled = leg.handled - static_cast<double>(listenerDrops);
      std::printf("paced  %-9s %8.0f sent/s %8.0f rcvd/s %6.2f%% loss; kernel drops: listener %lu, core %lu, sink %lu; "
                  "helper CPU %.2f us per datagram (%.0f handled)\n",
                  viaHelper ? "captured" : "direct", leg.pacedSent, leg.pacedReceived,
                  leg.pacedSent > 0 ? (1 - leg.pacedReceived / leg.pacedSent) * 100 : 0.0, listenerDrops,
                  dropped(core->port()), dropped(7301), viaHelper && handled > 0 ? cpu / handled * 1e6 : 0.0, handled);
      std::fflush(stdout);
      if (!engine->Status().error.empty()) {
        std::printf("routing stopped during this leg (%s): the figures above are not the relay's\n",
                    engine->Status().error.c_str());
        return 1;
      }
    }
  }
  auto mean = [](const std::vector<Leg>& legs, double Leg::*field) {
    double sum = 0;
    for (const auto& l : legs) sum += l.*field;
    return legs.empty() ? 0 : sum / legs.size();
  };
  std::printf("ratio captured/direct: request/response %.2f, one-way received %.2f, paced received %.2f\n",
              mean(captured, &Leg::rr) / mean(direct, &Leg::rr),
              mean(captured, &Leg::received) / mean(direct, &Leg::received),
              mean(captured, &Leg::pacedReceived) / mean(direct, &Leg::pacedReceived));
  const EngineStatus status = engine->Status();
  std::printf("helper: dropped %llu, capture %s%s\n", static_cast<unsigned long long>(engine->dropped()),
              status.systemProtectionState.c_str(),
              status.error.empty() ? "" : (", error: " + status.error).c_str());
  EXPECT_TRUE(engine->Stop().ok());
  return 0;
}
