// Cost of the packet step per packet: on a remembered flow of each kind
// (a captured TCP flow with its relay session, answered from memory; a
// bypassing TCP flow and a captured UDP flow, whose owner is re-checked on
// every packet), among 300 processes of the desktop user; and for a new flow
// (SYN) whose owner is looked up among 10, 300 and 2,000 of them (each
// holding 20 descriptors), with the kernel's record of socket owners in use
// and without it (the /proc walk alone), side by side.
//
// Needs root: it enters a private network namespace and starts the user's
// processes as a real uid.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/decision/sandbox_identity_linux.h"
#include "tests/support/flow_access.h"
#include "tests/support/hex.h"
#include "tests/support/no_capture.h"
#include "tests/support/bench_setup.h"
#include "tests/support/packet_builder.h"
#include "tests/support/empty_snapshot.h"

namespace velnor {
namespace {

constexpr uid_t kUser = 47778;
constexpr size_t kProcesses = 300;  // alive while remembered flows are decided
constexpr uint32_t kCaptureMark = 0x5a000010;
// Descriptors each process of the user holds, the standard three included.
constexpr int kDescriptorsPerProcess = 20;

// The kernel's record of socket owners, kept from before the first process
// of the user starts so that every socket of theirs is recorded.
const std::shared_ptr<kernelAttribution>& attribution(std::string* why = nullptr) {
  return test::keptAttribution(kUser, why);
}

struct Session : relaySession {
  void close() override {}
};

// The user's processes; one of them, in the middle of the process list,
// holds two connected TCP sockets and a connected UDP socket whose flows the
// benchmarks decide.
class World {
 public:
  // The world with `processes` processes of the user; the previous one, of
  // another size, ends first.
  static World& get(size_t processes) {
    static std::unique_ptr<World> current;
    if (!current || current->processes_ != processes) {
      current.reset();
      current.reset(new World(processes));
    }
    return *current;
  }
  bool ready(std::string& why) const {
    why = why_;
    return engine_ != nullptr;
  }
  Engine& engine() { return *engine_; }
  const FlowKey& key(size_t i) const { return keys_[i]; }
  // Whether the capture holds the kernel's record of owners.
  void useAttribution(bool on) { context_->holdAttribution(on ? attribution() : nullptr); }

  ~World() {
    engine_.reset();
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  explicit World(size_t processes) : processes_(processes) {
    if (!test::enterNetworkNamespace(why_)) return;
    (void)attribution();
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      why_ = "listener";
      return;
    }
    for (size_t i = 0; i < processes; ++i) {
      const bool owner = i == processes / 2;
      int report[2] = {-1, -1};
      if (owner && ::pipe2(report, O_CLOEXEC) != 0) return;
      const pid_t parent = ::getpid();
      pid_t pid = ::fork();
      if (pid < 0) return;
      if (pid == 0) runUserProcess(owner ? &address : nullptr, report[1], parent);
      pids_.push_back(pid);
      if (owner) {
        ::close(report[1]);
        uint16_t ports[3] = {};
        const bool reported = ::read(report[0], ports, sizeof ports) == sizeof ports;
        ::close(report[0]);
        if (!reported) {
          why_ = "owner did not report";
          return;
        }
        for (int k = 0; k < 3; ++k) {
          FlowKey key;
          key.source = *netaddr::Address::parse("127.0.0.1");
          key.destination = key.source;
          key.sourcePort = ports[k];
          key.destinationPort = k < 2 ? ntohs(address.sin_port) : 9;
          key.protocol = k < 2 ? kProtocolTCP : kProtocolUDP;
          keys_.push_back(key);
        }
      }
    }
    for (pid_t pid : pids_) {
      const std::string entry = "/proc/" + std::to_string(pid);
      struct stat st;
      while (::stat(entry.c_str(), &st) == 0 && st.st_uid != kUser)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    context_ = std::make_shared<CaptureContext>();
    auto created = NewEngine(pids_.front(), kUser, std::make_unique<test::ContextCapture>(context_, kCaptureMark));
    if (!created) {
      why_ = created.error().text();
      return;
    }
    Json j = test::emptySnapshot("global");
    auto snapshot = DecodeSnapshot(j.dump());
    if (!snapshot || !(*created)->Prepare(&*snapshot) || !(*created)->Activate(test::kEmptySnapshotRevision)) {
      why_ = "activation";
      return;
    }
    engine_ = std::move(*created);
  }

  [[noreturn]] static void runUserProcess(const sockaddr_in* listener, int report, pid_t parent) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    (void)::socket(AF_INET, SOCK_DGRAM, 0);
    // Pipes up to the desktop-like descriptor count.
    for (int held = 4; held + 2 <= kDescriptorsPerProcess;) {
      int pipeFds[2];
      if (::pipe(pipeFds) != 0) break;
      held += 2;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(0);
    if (listener) {
      uint16_t ports[3] = {};
      for (int k = 0; k < 3; ++k) {
        int fd = ::socket(AF_INET, k < 2 ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in remote = *listener;
        if (k == 2) remote.sin_port = htons(9);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) _exit(125);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        ports[k] = ntohs(local.sin_port);
      }
      if (::write(report, ports, sizeof ports) != sizeof ports) _exit(125);
    }
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("infinity"), nullptr};
    char* envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    _exit(127);
  }

  const size_t processes_;
  std::string why_;
  UniqueFd listener_;
  std::vector<pid_t> pids_;
  std::vector<FlowKey> keys_;
  std::shared_ptr<CaptureContext> context_;
  std::unique_ptr<Engine> engine_;
};

std::vector<uint8_t> packetOf(const FlowKey& key, uint8_t flags) {
  test::PacketFields s;
  s.source = key.source.text();
  s.destination = key.destination.text();
  s.sourcePort = key.sourcePort;
  s.destinationPort = key.destinationPort;
  s.protocol = key.protocol;
  s.tcpFlags = flags;
  s.payload = 1400;  // a full-sized packet, as bulk transfers send them
  return test::buildPacket(s);
}

World* world(benchmark::State& state, size_t processes = kProcesses) {
  static std::string why;
  World& w = World::get(processes);
  if (!w.ready(why)) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  return &w;
}

void runRemembered(benchmark::State& state, Engine& engine, const std::vector<uint8_t>& packet, uint32_t wantVerdict,
                   uint32_t wantMark) {
  for (auto _ : state) {
    QueueVerdict v = engine.decide(packet, 0, kUser, true);
    benchmark::DoNotOptimize(v);
    if (v.verdict != wantVerdict || v.mark != wantMark) {
      state.SkipWithError("unexpected verdict");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParsePacket(benchmark::State& state) {
  auto packet = packetOf(FlowKey{*netaddr::Address::parse("127.0.0.1"), *netaddr::Address::parse("127.0.0.1"), 40000,
                                 443, kProtocolTCP},
                         kTcpAck);
  for (auto _ : state) benchmark::DoNotOptimize(parsePacket(packet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePacket);

// A captured TCP flow with its relay session: answered from memory.
void BM_DecideCapturedTcpWithSession(benchmark::State& state) {
  World* w = world(state);
  if (!w) return;
  Engine& engine = w->engine();
  const FlowKey& key = w->key(0);
  auto syn = packetOf(key, kTcpSyn);
  if (engine.decide(syn, 0, kUser, true).mark != kCaptureMark) return state.SkipWithError("SYN not captured");
  test::attachTcp(engine.flows(), key, std::make_shared<Session>());
  runRemembered(state, engine, packetOf(key, kTcpAck), 1, kCaptureMark);
}
BENCHMARK(BM_DecideCapturedTcpWithSession);

// A bypassing TCP flow (a local server's answer): the owner is re-checked.
void BM_DecideBypassTcp(benchmark::State& state) {
  World* w = world(state);
  if (!w) return;
  const FlowKey& key = w->key(1);
  auto synAck = packetOf(key, kTcpSyn | kTcpAck);
  if (w->engine().decide(synAck, 0, kUser, true).mark != 0) return state.SkipWithError("SYN-ACK not accepted");
  runRemembered(state, w->engine(), packetOf(key, kTcpAck), 1, 0);
}
BENCHMARK(BM_DecideBypassTcp);

// A captured UDP flow: the owner is re-checked.
void BM_DecideCapturedUdp(benchmark::State& state) {
  World* w = world(state);
  if (!w) return;
  const FlowKey& key = w->key(2);
  auto datagram = packetOf(key, 0);
  if (w->engine().decide(datagram, 0, kUser, true).mark != kCaptureMark) return state.SkipWithError("not captured");
  runRemembered(state, w->engine(), datagram, 1, kCaptureMark);
}
BENCHMARK(BM_DecideCapturedUdp);

// The re-check alone.
void BM_OwnerRecheck(benchmark::State& state) {
  World* w = world(state);
  if (!w) return;
  auto owner = findSocketOwner(w->key(2).flow(), kUser);
  if (!owner) return state.SkipWithError(owner.error().text().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(owner->valid());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnerRecheck);

// Per-operation latencies of a run as counters: p50, p99 and the largest in
// microseconds, and how many took longer than the lookup's time limit.
void reportLatencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  const double limit = std::chrono::duration<double, std::micro>(kOwnerScanLimit).count();
  state.counters["over_limit"] =
      static_cast<double>(std::count_if(micros.begin(), micros.end(), [&](double m) { return m > limit; }));
}

// Selects the world and the attribution of a benchmark whose arguments are
// (processes, kernel record on).
World* attributedWorld(benchmark::State& state) {
  World* w = world(state, static_cast<size_t>(state.range(0)));
  if (!w) return nullptr;
  const bool kernel = state.range(1) != 0;
  std::string why;
  if (kernel && !attribution(&why)) {
    static std::string message;
    message = "kernel attribution refused: " + why;
    state.SkipWithError(message.c_str());
    return nullptr;
  }
  w->useAttribution(kernel);
  return w;
}

// A new flow: every SYN is decided afresh, its owner found among the
// argument's number of processes of the user, through the kernel's record
// (kernel:1) or the /proc walk alone (kernel:0). A lookup that runs past the
// helper's scan limit is not captured: such decisions are counted in
// "missed" (a fraction of all) instead of ending the run, since how often
// that happens with many processes is part of the result.
void BM_DecideNewFlow(benchmark::State& state) {
  World* w = attributedWorld(state);
  if (!w) return;
  Engine& engine = w->engine();
  auto syn = packetOf(w->key(0), kTcpSyn);
  double missed = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    QueueVerdict v = engine.decide(syn, 0, kUser, true);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(v);
    missed += v.verdict != 1 || v.mark != kCaptureMark;
  }
  state.counters["missed"] = benchmark::Counter(missed, benchmark::Counter::kAvgIterations);
  reportLatencies(state, micros);
  state.SetItemsProcessed(state.iterations());
  w->useAttribution(false);
}
BENCHMARK(BM_DecideNewFlow)
    ->ArgNames({"processes", "kernel"})
    ->ArgsProduct({{10, 300, 2000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What a new flow's decision spends on telling whether its owner is a
// sandboxed app and whether host paths apply to it, for an owner of the
// helper's own mount namespace in no sandbox scope (the common case): the
// process's directory, start time (twice), mount namespace and cgroup.
void BM_SandboxIdentity(benchmark::State& state) {
  World* w = world(state, 10);
  if (!w) return;
  Result<socketOwner> owner = findSocketOwner(w->key(0).flow(), kUser);
  if (!owner) {
    state.SkipWithError("owner not found");
    return;
  }
  sandboxIdentities identities;
  double foreign = 0;
  for (auto _ : state) {
    const ownerSandbox found = identities.lookup(*owner, kUser);
    foreign += !found.hostPaths || found.app.has_value();
  }
  state.counters["not_plain"] = benchmark::Counter(foreign, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SandboxIdentity)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The owner lookup alone, for comparison; failures (the scan limit) are
// counted the same way.
void BM_OwnerLookup(benchmark::State& state) {
  World* w = attributedWorld(state);
  if (!w) return;
  const socketFlow flow = w->key(0).flow();
  const bool kernel = state.range(1) != 0;
  double failed = 0;
  double byKernel = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    ownerPath path = ownerPath::none;
    const auto start = std::chrono::steady_clock::now();
    failed += !findSocketOwner(flow, kUser, kernel ? attribution().get() : nullptr, &path).ok();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    byKernel += path == ownerPath::kernel;
  }
  state.counters["failed"] = benchmark::Counter(failed, benchmark::Counter::kAvgIterations);
  state.counters["by_kernel"] = benchmark::Counter(byKernel, benchmark::Counter::kAvgIterations);
  reportLatencies(state, micros);
  state.SetItemsProcessed(state.iterations());
  w->useAttribution(false);
}
BENCHMARK(BM_OwnerLookup)
    ->ArgNames({"processes", "kernel"})
    ->ArgsProduct({{10, 300, 2000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace velnor
