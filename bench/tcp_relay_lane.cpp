// Side-by-side TCP figures of a desktop program's traffic, on a kernel with
// the nftables queue expression (the real-kernel lane):
//
//   captured  the program connects to the far server itself; its flow is
//             queued, decided by its node rule, handed by TPROXY to the
//             helper's relay (this process's engine) and carried through
//             v2ray with the rule's credentials;
//   direct    the same program speaks SOCKS5 to the same v2ray itself;
//   redsocks  the same program, run by another user whose connections an nft
//             `redirect` hands to redsocks in front of the same v2ray.
//
// Per round, interleaved: bulk upload and bulk download (one direction at a
// time), and for each path the set-up time of one connection after another
// (connect to first byte of the server's answer) and connections per
// second. Every leg is checked in v2ray's access log, so a leg that silently
// went around the core is reported, not counted. CPU time: the helper's from getrusage of this
// process (its engine: relays, queue, watchers; the far server and the
// programs are processes of their own), redsocks' and v2ray's from
// /proc/PID/stat. Needs root; runs in private namespaces.
//
// Usage: tcp_relay_lane [--host-queue] [--setup-only] [--user-processes N[,N...]]
//                       [MIB_PER_LEG] [ROUNDS] [CONNECTIONS_PER_LEG]
// (--host-queue: see QueueRelayCapture below.) --setup-only measures the
// connection set-up alone, captured against the core directly, one
// connection at a time and four at a time, once per count of
// --user-processes (default 0): that many other processes of the desktop
// user run meanwhile, each holding 20 descriptors, as a desktop's browser
// and Electron programs do; they make the owner lookup's work realistic.
// Its table adds the connections that failed and the SYNs of the captured
// program that left without being captured (counted by an nft rule).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/decision/nfqueue_linux.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/decision/owner_bpf_linux.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/cores.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"
#include "tests/support/report_text.h"

using namespace velnor;
using namespace velnor::test;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAppUid = 4851;       // the captured desktop user
constexpr uid_t kRedsocksUid = 4852;  // the user whose connections redsocks takes
constexpr uid_t kPlainUid = 4853;     // a user whose connections nothing takes
const std::string kServer = "198.51.100.1";
constexpr uint16_t kServerPort = 9000;
const std::string kRevision = hex(0xe1, 64);
const std::string kCapturedProgram = "/tmp/bench/captured/tcp_lane_peer";
const std::string kPlainProgram = "/tmp/bench/plain/tcp_lane_peer";
const std::string kUser = hex64(0x10);
const std::string kPass = hex64(0x11);
constexpr double kMiB = 1 << 20;
constexpr double kGiB = 1 << 30;

enum Path { kCaptured, kDirect, kRedsocks, kPlain };
const char* const kPathNames[] = {"captured", "direct", "redsocks", "no proxy"};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tcp_relay_lane: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double selfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, from /proc/PID/stat (clock ticks).
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t findProcess(const std::string& comm) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "comm");
    std::string c;
    if (std::getline(in, c) && c == comm) return static_cast<pid_t>(std::atoi(name.c_str()));
  }
  return -1;
}

bool hostQueue = false;

// Niceness of the processes every leg shares (the program, the far server,
// v2ray); the helper and redsocks, the two redirectors compared, keep 0. On
// a saturated emulated machine this keeps the helper's lease renewal (an nft
// run that must finish within 1 s) from starving behind the transfer. The
// host variant holds no lease and keeps everything at 0, so that other work
// on a shared machine does not starve the shared processes alone.
int sharedNice() {
  const char* value = std::getenv("TCP_LANE_NICE");
  return value ? std::atoi(value) : hostQueue ? 0 : 10;
}

std::vector<std::string> niced(std::vector<std::string> argv) {
  if (sharedNice() == 0) return argv;
  argv.insert(argv.begin(), {"/usr/bin/nice", "-n", std::to_string(sharedNice())});
  return argv;
}

// Every thread of `pid` (niceness is per thread).
void renice(pid_t pid, int value) {
  if (pid <= 0) return;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(task.path().filename().c_str())), value);
}

// Runs a program to its end or until `timeoutMs`, when it is killed; its
// standard output.
std::string runBounded(const std::vector<std::string>& argv, SpawnOptions options, int timeoutMs) {
  UniqueFd out;
  options.captureStdout = &out;
  Child child = spawn(niced(argv), options);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.kill(SIGKILL);
      return text + " error=timed-out";
    }
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  child.wait();
  return text;
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

std::string spread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "n/a";
  char text[96];
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), median(values), *lo, *hi);
  return text;
}

Json snapshotJson(uint16_t corePort);

// --host-queue: on a kernel without the nftables queue expression, the
// helper's own queue client, packet step and relays, fed by an iptables
// NFQUEUE rule for the program's connection attempts and steered to the relay
// by this program's own mark, policy route and tproxy rules. Everything on a
// connection's way through the helper is the helper's code except the
// capture table itself (and its lease, which this variant does not hold).
constexpr uint16_t kHostQueueNumber = 4100;

class QueueRelayCapture : public CaptureBackend {
 public:
  void cancel(const installedCapture&) override {}
  captureStart startCapture(Engine& engine, const installedCapture& previous) override {
    captureStart started{previous, success()};
    auto opened = openNetfilterQueue(kHostQueueNumber);
    if (!opened) {
      started.outcome = opened.error();
      return started;
    }
    queue_ = std::make_shared<CaptureContext>();
    // The kernel's record of socket owners, as the capture holds it; the
    // walk answers alone where the kernel refuses it.
    if (auto attribution = kernelAttribution::start(kAppUid)) queue_->holdAttribution(*attribution);
    started.installed.context = queue_;
    engine.installing(started.installed);
    queue_->serveQueue(
        std::move(*opened),
        [&engine](std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent) {
          return engine.decide(packet, mark, uid, uidPresent);
        },
        [](const Error& error) { std::printf("  !! queue failed: %s\n", error.text().c_str()); });
    started.outcome = engine.openRelays(started.installed);
    return started;
  }
  Outcome cleanupRules(const captureTools&, const captureJournal&) override { return success(); }
  void closeCapture(Engine& engine, const installedCapture& installed) override {
    if (queue_) queue_->close();
    queue_.reset();
    engine.closeRelays(installed);
  }
  Result<bool> recoveryGuardPresent(const captureTools&) override { return false; }
  Outcome removeRecoveryGuard(const captureTools&) override { return success(); }

 private:
  std::shared_ptr<CaptureContext> queue_;  // the queue's runtime only
};

void must(const char* tool, const std::vector<std::string>& args, std::string_view input = "");

// The road of the host-queue variant to the relay listening on `port`.
void steerToRelay(uint16_t port) {
  static bool once = false;
  if (!once) {
    must("iptables", {"-t", "mangle", "-A", "OUTPUT", "-m", "owner", "--uid-owner", std::to_string(kAppUid), "-p",
                      "tcp", "--syn", "-d", kServer, "--dport", std::to_string(kServerPort), "-j", "NFQUEUE",
                      "--queue-num", std::to_string(kHostQueueNumber)});
    must("ip", {"rule", "add", "fwmark", "0x1", "lookup", "100"});
    must("ip", {"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"});
    once = true;
  }
  std::ostringstream nft;
  nft << "table inet benchsteer\ndelete table inet benchsteer\ntable inet benchsteer {\n"
      << " chain out { type route hook output priority mangle + 10; policy accept;\n"
      << "  meta skuid " << kAppUid << " ip daddr " << kServer << " tcp dport " << kServerPort
      << " meta mark set 0x1\n }\n"
      << " chain pre { type filter hook prerouting priority mangle; policy accept;\n"
      << "  meta mark 0x1 meta l4proto tcp tproxy ip to :" << port << " accept\n }\n}\n";
  must("nft", {"-f", "-"}, nft.str());
}

// The helper's engine with the real capture, bound to a host process of the
// desktop user. A helper that stopped routing (on a starved emulated machine
// its lease renewal can miss the 1 s limit) is stopped and started afresh, and
// the restarts are counted and reported.
class Helper {
 public:
  Helper(uint16_t corePort) : corePort_(corePort) {
    host_ = spawn({"/bin/sleep", "3600"}, SpawnOptions{.uid = kAppUid});
    if (!eventually([&] {
          auto id = readHost(host_.pid());
          return id.ok() && id->uid == kAppUid && id->executable.ends_with("/sleep");
        }))
      die("host process not seen");
  }
  ~Helper() { stop(); }

  Engine& engine() { return *engine_; }
  int restarts() const { return restarts_; }

  bool routing() {
    if (!engine_) return false;
    const EngineStatus s = engine_->Status();
    if (s.active && (hostQueue || s.systemProtectionState == "ready")) return true;
    if (s.systemProtectionState == "failed") {
      std::printf("  !! the helper stopped routing: %s\n", s.systemProtectionError.c_str());
      std::fflush(stdout);
    }
    return false;
  }

  // What the helper recorded about the flows that failed.
  void explain() {
    if (!engine_) return;
    const EngineStatus s = engine_->Status();
    std::printf("    helper: owner lookups failed so far %llu;", static_cast<unsigned long long>(s.ownerFailures));
    for (const auto& e : s.entries) {
      if (!e.error.empty() || e.ruleId != "bench-app")
        std::printf(" [%s %s %s]", e.ruleId.c_str(), e.destination.c_str(), e.error.c_str());
    }
    std::printf("\n");
  }

  // Routing now, restarted if need be; false when three starts failed.
  bool ensureRouting() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (routing()) return true;
      if (engine_) ++restarts_;
      stop();
      auto created = hostQueue ? NewEngine(host_.pid(), kAppUid, std::make_unique<QueueRelayCapture>())
                               : NewEngine(host_.pid(), kAppUid);
      if (!created.ok()) die(created.error().text());
      engine_ = std::move(*created);
      auto snapshot = DecodeSnapshot(snapshotJson(corePort_).dump());
      if (!snapshot.ok()) die(snapshot.error().text());
      if (auto o = engine_->Prepare(&*snapshot); !o.ok()) die(o.error().text());
      if (auto o = engine_->Activate(kRevision); !o.ok()) {
        std::printf("  !! activation failed: %s\n", o.error().text().c_str());
        continue;
      }
      if (hostQueue) steerToRelay(engine_->relayPorts().first);
    }
    return routing();
  }

  void stop() {
    if (!engine_) return;
    // A failed stop's text can carry a whole ruleset listing: its head says why.
    if (auto o = engine_->Stop(); !o.ok()) std::printf("  !! stop: %.200s\n", o.error().text().c_str());
    engine_.reset();
  }

 private:
  const uint16_t corePort_;
  Child host_;
  std::unique_ptr<Engine> engine_;
  int restarts_ = 0;
};

class Bench {
 public:
  Bench(V2rayCore& core, Helper& helper, pid_t redsocks)
      : core_(core), helper_(helper), redsocks_(redsocks), v2ray_(findProcess("v2ray")) {}

  // One run of the program on `path`; its report, or empty after printing
  // why the leg does not count.
  std::string leg(Path path, const std::vector<std::string>& args, size_t expectedConnections, int timeoutMs) {
    if (path == kCaptured && !helper_.ensureRouting()) {
      std::printf("  captured %s: the helper does not route; not run\n", args[0].c_str());
      return "";
    }
    SpawnOptions options;
    renice(v2ray_, sharedNice());
    options.uid = path == kRedsocks ? kRedsocksUid : path == kPlain ? kPlainUid : kAppUid;
    options.gid = options.uid;
    options.env = {"PATH=/usr/bin:/bin"};
    if (path == kDirect) {
      options.env.push_back("SOCKS_PORT=" + std::to_string(core_.port()));
      options.env.push_back("SOCKS_USER=" + kUser);
      options.env.push_back("SOCKS_PASS=" + kPass);
    }
    std::vector<std::string> argv{path == kCaptured ? kCapturedProgram : kPlainProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const size_t logged = count(core_.accessLog(), kServer + ":" + std::to_string(kServerPort));
    const double helper = selfCpuSeconds(), redsocks = cpuSecondsOf(redsocks_), v2ray = cpuSecondsOf(v2ray_);
    const auto start = std::chrono::steady_clock::now();
    std::string report = runBounded(argv, options, timeoutMs);
    lastElapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lastHelperCpu_ = selfCpuSeconds() - helper;
    lastRedsocksCpu_ = cpuSecondsOf(redsocks_) - redsocks;
    lastV2rayCpu_ = cpuSecondsOf(v2ray_) - v2ray;
    if (!field(report, "error").empty()) {
      std::printf("  %s %s failed: %s", kPathNames[path], args[0].c_str(), report.c_str());
      if (path == kCaptured) helper_.explain();
      return "";
    }
    if (path == kPlain) return report;
    // The core's log line can follow the connection by a few hundred ms.
    const bool relayed = eventually(
        [&] { return count(core_.accessLog(), kServer + ":" + std::to_string(kServerPort)) >= logged + expectedConnections; },
        5000);
    if (!relayed) {
      std::printf("  %s %s: the core logged fewer than %zu connections; not counted\n", kPathNames[path],
                  args[0].c_str(), expectedConnections);
      if (path == kCaptured) helper_.routing();
      return "";
    }
    // A captured leg counts only when the helper routed all along.
    if (path == kCaptured && !helper_.routing()) {
      std::printf("  captured %s: the helper stopped routing during the leg; not counted\n", args[0].c_str());
      return "";
    }
    return report;
  }

  double lastHelperCpu() const { return lastHelperCpu_; }
  double lastRedsocksCpu() const { return lastRedsocksCpu_; }
  double lastV2rayCpu() const { return lastV2rayCpu_; }
  double lastElapsed() const { return lastElapsed_; }

 private:
  V2rayCore& core_;
  Helper& helper_;
  const pid_t redsocks_;
  const pid_t v2ray_;
  double lastHelperCpu_ = 0, lastRedsocksCpu_ = 0, lastV2rayCpu_ = 0, lastElapsed_ = 0;
};

Json snapshotJson(uint16_t corePort) {
  Json app = {{"platform", "linux"}, {"path", kCapturedProgram}, {"name", "bench client"}, {"match_kind", "executable"}};
  Json rule = {{"id", "bench-app"},  {"enabled", true},   {"applications", Json::array({app})},
               {"action", "node"},   {"username", kUser}, {"password", kPass}};
  Json nodes = {{"runtime_id", hex(0x65, 32)}, {"revision", kRevision}, {"sequence", 1}, {"nodes", Json::array()}};
  return {{"schema_version", 2},        {"revision", kRevision},         {"host", "127.0.0.1"},
          {"port", corePort},           {"default_username", hex64(1)}, {"default_password", hex64(2)},
          {"fallback_action", "bypass"}, {"rules", Json::array({rule})}, {"node_protection", nodes}};
}

void must(const char* tool, const std::vector<std::string>& args, std::string_view input) {
  auto out = commandTimeout(std::chrono::seconds(10), toolPath(tool), input, args);
  if (!out.ok()) die(std::string(tool) + " " + args[0] + ": " + out.error().text());
}

// Other processes of the desktop user, idle, each holding
// kDescriptorsPerProcess descriptors (the standard three on /dev/null, a UDP
// socket and pipes). They die with this program (parent-death signal). They
// are forks of this program that run nothing else: an emulated machine
// starts a fork several times faster than a fork that execs.
constexpr int kDescriptorsPerProcess = 20;

class UserProcesses {
 public:
  UserProcesses() = default;
  UserProcesses(const UserProcesses&) = delete;
  UserProcesses& operator=(const UserProcesses&) = delete;
  ~UserProcesses() { clear(); }

  // Starts processes until `count` run as the user or `limit` has passed;
  // how many run.
  size_t start(size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const pid_t parent = ::getpid();
    while (pids_.size() < count && std::chrono::steady_clock::now() < deadline) {
      const pid_t pid = ::fork();
      if (pid < 0) break;
      if (pid == 0) becomeUserProcess(parent);
      pids_.push_back(pid);
    }
    // A process is ready once its /proc entry belongs to the user.
    size_t running = 0;
    for (pid_t pid : pids_) {
      const std::string entry = "/proc/" + std::to_string(pid);
      for (;;) {
        struct stat st;
        if (::stat(entry.c_str(), &st) != 0) break;
        if (st.st_uid == kAppUid) {
          ++running;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return running;
  }

  void clear() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  // Runs in a child of a threaded process: system calls only.
  [[noreturn]] static void becomeUserProcess(pid_t parent) {
    ::close_range(3, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    (void)::socket(AF_INET, SOCK_DGRAM, 0);
    for (int held = 4; held + 2 <= kDescriptorsPerProcess; held += 2) {
      int ends[2];
      if (::pipe(ends) != 0) break;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(kAppUid) != 0 || ::setuid(kAppUid) != 0) ::_exit(126);
    // Both are cleared by the uid change. Dumpable, /proc/<pid> belongs to
    // the user, as a program's does after exec.
    ::prctl(PR_SET_DUMPABLE, 1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (;;) ::pause();
  }

  std::vector<pid_t> pids_;
};

// SYNs of the captured program to the far server after the capture has had
// its say: those the capture took (its mark: 0x5a in the top byte, the low
// bit clear) and those that left as they were, outside the core.
void countProgramSyns() {
  std::ostringstream rules;
  const std::string match = "meta skuid " + std::to_string(kAppUid) + " ip daddr " + kServer + " tcp dport " +
                            std::to_string(kServerPort) + " tcp flags & (syn | ack) == syn meta mark & 0xff000001 ";
  rules << "table inet benchsyns {\n chain out {\n  type filter hook output priority filter; policy accept;\n"
        << "  " << match << "== 0x5a000000 counter comment \"captured\"\n"
        << "  " << match << "!= 0x5a000000 counter comment \"direct\"\n }\n}\n";
  must("nft", {"-f", "-"}, rules.str());
}

struct synCounts {
  uint64_t captured = 0;
  uint64_t direct = 0;
};

synCounts programSyns() {
  const std::string listing = run({toolPath("nft"), "list", "table", "inet", "benchsyns"}).out;
  auto packets = [&](const std::string& comment) -> uint64_t {
    const size_t at = listing.find("comment \"" + comment + "\"");
    if (at == std::string::npos) return 0;
    const size_t line = listing.rfind('\n', at);
    const size_t counter = listing.find("packets ", line == std::string::npos ? 0 : line);
    if (counter == std::string::npos || counter > at) return 0;
    return std::strtoull(listing.c_str() + counter + 8, nullptr, 10);
  };
  return {packets("captured"), packets("direct")};
}

// The set-up figures of one path at one parallelism, over every round.
struct setupFigures {
  std::vector<double> latencies;  // ms
  double seconds = 0;
  int connections = 0;
  int failed = 0;
  int legsNotCounted = 0;
  double connectionsPerSecond() const { return seconds > 0 ? connections / seconds : NAN; }
};

// --setup-only: captured against direct set-up, one and four connections at
// a time, with each count of other user processes running.
int runSetupOnly(Bench& bench, Helper& helper, const std::vector<size_t>& populations, int rounds, int connections) {
  countProgramSyns();
  std::ostringstream table;
  table << "\nset-up, captured against the core directly (p50 over every connection of every round)\n";
  char line[512];
  std::snprintf(line, sizeof line, "%-9s %-8s %12s %12s %7s %12s %12s %7s %8s %8s %11s %s\n", "processes", "at once",
                "captured p50", "direct p50", "ratio", "captured c/s", "direct c/s", "ratio", "failed c", "failed d",
                "SYNs direct", "owner lookups kernel/proc/failed");
  table << line;
  for (size_t population : populations) {
    UserProcesses others;
    const auto started = std::chrono::steady_clock::now();
    const size_t running = others.start(population, std::chrono::seconds(300));
    std::printf("%zu of %zu other processes of the user running after %.1f s\n", running, population,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::fflush(stdout);
    std::map<std::pair<int, Path>, setupFigures> figures;
    std::map<int, synCounts> leaked, leakedUncounted;
    std::map<int, std::array<uint64_t, 3>> lookups;
    for (int r = 1; r <= rounds; ++r) {
      for (int parallel : {1, 4}) {
        for (Path path : {kCaptured, kDirect}) {
          setupFigures& f = figures[{parallel, path}];
          const synCounts synsBefore = programSyns();
          EngineStatus before;
          if (helper.routing()) before = helper.engine().Status();
          std::string report = bench.leg(path,
                                         {"setup", kServer, std::to_string(kServerPort), std::to_string(connections),
                                          std::to_string(parallel)},
                                         0, 20000 + connections * 400);
          if (path == kCaptured) {
            // SYNs of a leg that does not count (the helper stopped routing
            // and took its capture away) are told apart.
            const synCounts synsAfter = programSyns();
            synCounts& syns = report.empty() ? leakedUncounted[parallel] : leaked[parallel];
            syns.captured += synsAfter.captured - synsBefore.captured;
            syns.direct += synsAfter.direct - synsBefore.direct;
            // A counted leg had the same helper all along.
            if (!report.empty() && helper.routing()) {
              const EngineStatus after = helper.engine().Status();
              lookups[parallel][0] += after.ownerLookupsKernel - before.ownerLookupsKernel;
              lookups[parallel][1] += after.ownerLookupsProc - before.ownerLookupsProc;
              lookups[parallel][2] += after.ownerFailures - before.ownerFailures;
            }
          }
          if (report.empty()) {
            ++f.legsNotCounted;
            continue;
          }
          const int failed = std::atoi(field(report, "failed").c_str());
          std::istringstream list(field(report, "us"));
          std::vector<double> round;
          for (std::string item; std::getline(list, item, ',');) round.push_back(std::atof(item.c_str()) / 1000.0);
          f.latencies.insert(f.latencies.end(), round.begin(), round.end());
          f.failed += failed;
          f.connections += static_cast<int>(round.size());
          f.seconds += std::atof(field(report, "seconds").c_str());
          std::printf("processes %zu round %d setup x%d %-8s %zu connections in %.2f s  %.1f conn/s  p50 %.2f ms  "
                      "p99 %.2f ms  failed %d\n",
                      population, r, parallel, kPathNames[path], round.size(),
                      std::atof(field(report, "seconds").c_str()),
                      static_cast<double>(round.size()) / std::atof(field(report, "seconds").c_str()),
                      percentile(round, 0.5), percentile(round, 0.99), failed);
          std::fflush(stdout);
        }
      }
    }
    for (int parallel : {1, 4}) {
      const setupFigures& c = figures[{parallel, kCaptured}];
      const setupFigures& d = figures[{parallel, kDirect}];
      const double cp50 = percentile(c.latencies, 0.5), dp50 = percentile(d.latencies, 0.5);
      std::snprintf(line, sizeof line,
                    "%-9zu %-8d %12.2f %12.2f %7.2f %12.1f %12.1f %7.2f %8d %8d %11s %llu/%llu/%llu%s\n", population,
                    parallel, cp50, dp50, cp50 / dp50, c.connectionsPerSecond(), d.connectionsPerSecond(),
                    c.connectionsPerSecond() / d.connectionsPerSecond(), c.failed, d.failed,
                    hostQueue ? "n/a" : std::to_string(leaked[parallel].direct).c_str(),
                    static_cast<unsigned long long>(lookups[parallel][0]),
                    static_cast<unsigned long long>(lookups[parallel][1]),
                    static_cast<unsigned long long>(lookups[parallel][2]),
                    c.legsNotCounted + d.legsNotCounted > 0 ? "  (legs not counted: see above)" : "");
      table << line;
      // The host-queue variant marks the program's packets itself: the
      // counter tells nothing there.
      if (!hostQueue && leaked[parallel].captured == 0 && c.connections > 0)
        table << "  !! the SYN counter saw no captured SYN: its figures do not hold\n";
      if (!hostQueue && c.legsNotCounted > 0)
        table << "  legs not counted: " << c.legsNotCounted << ", their SYNs: " << leakedUncounted[parallel].captured
              << " captured, " << leakedUncounted[parallel].direct << " direct\n";
    }
    others.clear();
  }
  std::printf("%s", table.str().c_str());
  {
    const EngineStatus st = helper.engine().Status();
    std::printf("\nhelper restarts after it stopped routing: %d; owner attribution: %s\n", helper.restarts(),
                st.ownerAttribution.c_str());
    std::map<std::string, int> errors;
    for (const auto& e : st.entries) errors[e.ruleId + " " + e.error]++;
    for (const auto& [text, n] : errors) std::printf("  diagnostic entries: %d x [%s]\n", n, text.c_str());
  }
  helper.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 77;
  }
  bool setupOnly = false;
  std::vector<size_t> populations{0};
  for (;;) {
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--host-queue") {
      hostQueue = true;
    } else if (option == "--setup-only") {
      setupOnly = true;
    } else if (option == "--user-processes" && argc > 2) {
      populations.clear();
      std::istringstream list(argv[2]);
      for (std::string item; std::getline(list, item, ',');) {
        const long n = std::atol(item.c_str());
        // Bounded: each is a process of its own on a shared machine.
        if (n < 0 || n > 4000) die("--user-processes: counts from 0 to 4000");
        populations.push_back(static_cast<size_t>(n));
      }
      --argc;
      ++argv;
    } else {
      break;
    }
    --argc;
    ++argv;
  }
  if (!setupOnly && (populations.size() != 1 || populations[0] != 0)) die("--user-processes needs --setup-only");
  const double mibPerLeg = argc > 1 ? std::atof(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 200;
  const uint64_t bytes = static_cast<uint64_t>(mibPerLeg * kMiB);
  const std::string peer = (fs::read_symlink("/proc/self/exe").parent_path() / "tcp_lane_peer").string();

  enterSandbox();
  addTestUser(kAppUid, "tcpbench");
  addTestUser(kRedsocksUid, "tcpredir");
  addTestUser(kPlainUid, "tcpplain");
  fs::create_directories(fs::path(kCapturedProgram).parent_path());
  fs::create_directories(fs::path(kPlainProgram).parent_path());
  installProgram(peer, kCapturedProgram);
  installProgram(peer, kPlainProgram);
  // A veth pair rather than a dummy device: some kernels lack the latter.
  must("ip", {"link", "add", "bench0", "type", "veth", "peer", "name", "bench1"});
  must("ip", {"addr", "add", kServer + "/24", "dev", "bench0"});
  must("ip", {"link", "set", "bench1", "up"});
  must("ip", {"link", "set", "bench0", "up"});

  // The far server: a process of its own, so its CPU time is not the helper's.
  UniqueFd serverOut;
  Child server = spawn(niced({peer, "serve", kServer, std::to_string(kServerPort)}), SpawnOptions{.captureStdout = &serverOut});
  LineChannel serverLines(UniqueFd(), std::move(serverOut));
  if (serverLines.readLine(10000) != "ready") die("the far server did not start");

  ::mkdir("/run/core", 0700);
  auto core = V2rayCore::start({{kUser, kPass, "bench-app"}}, "/run/core");
  if (!core) die("v2ray did not start");

  // redsocks in front of the same core, fed by an nft redirect of the other
  // user's connections to the far server.
  const uint16_t redsocksPort = freeLoopbackPort();
  {
    std::ofstream conf("/run/redsocks.conf");
    conf << "base {\n log_debug = off;\n log_info = off;\n log = \"file:/run/redsocks.log\";\n daemon = off;\n"
         << " redirector = iptables;\n}\n"
         << "redsocks {\n local_ip = 127.0.0.1;\n local_port = " << redsocksPort << ";\n ip = 127.0.0.1;\n port = "
         << core->port() << ";\n type = socks5;\n login = \"" << kUser << "\";\n password = \"" << kPass << "\";\n}\n";
  }
  ::chmod("/run/redsocks.conf", 0600);
  Child redsocks = spawn({"/usr/sbin/redsocks", "-c", "/run/redsocks.conf"});
  if (!waitForListener(redsocksPort)) die("redsocks did not start");
  std::ostringstream redirect;
  redirect << "table inet benchredir {\n chain out {\n  type nat hook output priority -100; policy accept;\n"
           << "  meta skuid " << kRedsocksUid << " ip daddr " << kServer << " tcp dport " << kServerPort
           << " counter redirect to :" << redsocksPort << "\n }\n}\n";
  must("nft", {"-f", "-"}, redirect.str());

  Helper helper(core->port());
  if (!helper.ensureRouting()) die("the helper does not route");

  std::printf("tcp_relay_lane%s: %.0f MiB per bulk leg, %d rounds, %d connections per set-up leg, kernel ",
              hostQueue ? " (host queue variant)" : "", mibPerLeg, rounds, connections);
  std::fflush(stdout);
  std::printf("%s", run({"/bin/uname", "-r"}).out.c_str());
  std::printf("program, far server and v2ray at nice %d; helper and redsocks at 0\n", sharedNice());

  // The emulated machine's pace for the helper's own tool runs: the lease is
  // renewed by one nft run every 500 ms that must finish within 1 s.
  {
    std::vector<double> nftMs;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      run({toolPath("nft"), "list", "tables"});
      nftMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("one nft run: %s ms\n", spread(nftMs, "%.0f").c_str());
  }
  Bench bench(*core, helper, redsocks.pid());
  if (setupOnly) return runSetupOnly(bench, helper, populations, rounds, connections);
  // Per path: MiB/s per round for upload and download; CPU seconds per GiB.
  std::map<Path, std::vector<double>> up, down, redsocksCpu, v2rayCpu;
  std::map<Path, std::vector<double>> latencies, setupSeconds;
  std::map<Path, int> setupConnections, setupFailures;
  std::vector<double> upVsDirect, upVsRedsocks, downVsDirect, downVsRedsocks;
  // The helper's CPU time while it relays nothing (lease renewals, watchers),
  // from the legs that do not pass through it; subtracted for the net figure.
  double idleCpu = 0, idleSeconds = 0;
  std::vector<std::pair<double, double>> capturedCpu;  // CPU seconds, wall seconds per GiB
  const int bulkTimeout = 20000 + static_cast<int>(mibPerLeg * 1000);  // at least 1 MiB/s

  for (int r = 1; r <= rounds; ++r) {
    for (const char* mode : {"upload", "download"}) {
      std::map<Path, double> rate;
      for (Path path : {kCaptured, kDirect, kRedsocks, kPlain}) {
        std::string report = bench.leg(path, {mode, kServer, std::to_string(kServerPort), std::to_string(bytes)},
                                       path == kPlain ? 0 : 1, bulkTimeout);
        if (report.empty()) continue;
        const double seconds = std::atof(field(report, "seconds").c_str());
        rate[path] = static_cast<double>(bytes) / kMiB / seconds;
        (std::string(mode) == "upload" ? up : down)[path].push_back(rate[path]);
        const double gib = static_cast<double>(bytes) / kGiB;
        if (path == kCaptured) capturedCpu.emplace_back(bench.lastHelperCpu() / gib, bench.lastElapsed() / gib);
        if (path != kCaptured) {
          idleCpu += bench.lastHelperCpu();
          idleSeconds += bench.lastElapsed();
        }
        if (path == kRedsocks) redsocksCpu[path].push_back(bench.lastRedsocksCpu() / gib);
        v2rayCpu[path].push_back(bench.lastV2rayCpu() / gib);
        std::printf("round %d %-8s %-8s %9.1f MiB/s  helper %.3f s  redsocks %.3f s  v2ray %.3f s CPU\n", r, mode,
                    kPathNames[path], rate[path], bench.lastHelperCpu(), bench.lastRedsocksCpu(), bench.lastV2rayCpu());
        std::fflush(stdout);
      }
      auto& vsDirect = std::string(mode) == "upload" ? upVsDirect : downVsDirect;
      auto& vsRedsocks = std::string(mode) == "upload" ? upVsRedsocks : downVsRedsocks;
      if (rate.count(kCaptured) && rate.count(kDirect)) vsDirect.push_back(rate[kCaptured] / rate[kDirect]);
      if (rate.count(kCaptured) && rate.count(kRedsocks)) vsRedsocks.push_back(rate[kCaptured] / rate[kRedsocks]);
    }
    for (Path path : {kCaptured, kDirect, kRedsocks}) {
      // Connections that failed are counted apart; the core must have
      // logged every one that got its answer.
      std::string report = bench.leg(path, {"setup", kServer, std::to_string(kServerPort), std::to_string(connections)},
                                     static_cast<size_t>(connections) * 9 / 10, 20000 + connections * 200);
      if (report.empty()) continue;
      if (const int failed = std::atoi(field(report, "failed").c_str()); failed > 0) {
        setupFailures[path] += failed;
        std::printf("  %s setup: %d of %d connections failed\n", kPathNames[path], failed, connections);
        if (path == kCaptured) helper.explain();
      }
      std::istringstream list(field(report, "us"));
      std::vector<double> round;
      for (std::string item; std::getline(list, item, ',');) round.push_back(std::atof(item.c_str()) / 1000.0);
      latencies[path].insert(latencies[path].end(), round.begin(), round.end());
      const int n = static_cast<int>(round.size());
      setupConnections[path] += n;
      setupSeconds[path].push_back(std::atof(field(report, "seconds").c_str()));
      std::printf("round %d setup    %-8s %d connections in %.2f s  %.1f conn/s  p50 %.2f ms  p99 %.2f ms  helper %.3f s CPU\n",
                  r, kPathNames[path], n, setupSeconds[path].back(), n / setupSeconds[path].back(),
                  percentile(round, 0.5), percentile(round, 0.99), bench.lastHelperCpu());
      std::fflush(stdout);
    }
  }

  auto cps = [&](Path path) {
    double total = 0;
    for (double s : setupSeconds[path]) total += s;
    return total > 0 ? setupConnections[path] / total : NAN;
  };
  std::printf("\nmedian over rounds (min-max); ratios per round, captured over the other leg of the same round\n");
  std::printf("%-30s %22s %22s %22s %22s %22s\n", "", "captured", "direct", "redsocks", "captured/direct",
              "captured/redsocks");
  std::printf("%-30s %22s %22s %22s %22s %22s\n", "upload MiB/s", spread(up[kCaptured], "%.1f").c_str(),
              spread(up[kDirect], "%.1f").c_str(), spread(up[kRedsocks], "%.1f").c_str(),
              spread(upVsDirect, "%.2f").c_str(), spread(upVsRedsocks, "%.2f").c_str());
  std::printf("%-30s %22s %22s %22s %22s %22s\n", "download MiB/s", spread(down[kCaptured], "%.1f").c_str(),
              spread(down[kDirect], "%.1f").c_str(), spread(down[kRedsocks], "%.1f").c_str(),
              spread(downVsDirect, "%.2f").c_str(), spread(downVsRedsocks, "%.2f").c_str());
  std::printf("%-30s upload %s, download %s MiB/s (the program straight to the server)\n", "no proxy",
              spread(up[kPlain], "%.1f").c_str(), spread(down[kPlain], "%.1f").c_str());
  const double idleRate = idleSeconds > 0 ? idleCpu / idleSeconds : 0;
  std::vector<double> helperGross, helperNet;
  for (auto [cpu, wall] : capturedCpu) {
    helperGross.push_back(cpu);
    helperNet.push_back(cpu - idleRate * wall);
  }
  std::printf("%-30s %22s %22s %22s\n", "CPU s/GiB: helper / redsocks", spread(helperGross, "%.2f").c_str(), "-",
              spread(redsocksCpu[kRedsocks], "%.2f").c_str());
  std::printf("%-30s %22s   (idle helper %.3f CPU s/s subtracted)\n", "CPU s/GiB: helper, net", spread(helperNet, "%.2f").c_str(),
              idleRate);
  std::printf("%-30s %22s %22s %22s\n", "CPU s/GiB: v2ray", spread(v2rayCpu[kCaptured], "%.2f").c_str(),
              spread(v2rayCpu[kDirect], "%.2f").c_str(), spread(v2rayCpu[kRedsocks], "%.2f").c_str());
  // Set-up over every round's connections pooled; ratios captured over each other leg.
  auto setupRow = [&](const char* what, double (*figure)(const std::vector<double>&)) {
    const double c = figure(latencies[kCaptured]), d = figure(latencies[kDirect]), x = figure(latencies[kRedsocks]);
    std::printf("%-30s %22.2f %22.2f %22.2f %22.2f %22.2f\n", what, c, d, x, c / d, c / x);
  };
  setupRow("set-up p50 ms", [](const std::vector<double>& v) { return percentile(v, 0.5); });
  setupRow("set-up p99 ms", [](const std::vector<double>& v) { return percentile(v, 0.99); });
  std::printf("%-30s %22.1f %22.1f %22.1f %22.2f %22.2f\n", "connections/s (one at a time)", cps(kCaptured),
              cps(kDirect), cps(kRedsocks), cps(kCaptured) / cps(kDirect), cps(kCaptured) / cps(kRedsocks));
  std::printf("%-30s %22d %22d %22d\n", "set-up failures", setupFailures[kCaptured], setupFailures[kDirect],
              setupFailures[kRedsocks]);
  {
    const EngineStatus st = helper.engine().Status();
    std::printf("\nhelper restarts after it stopped routing: %d; owner lookups failed: %llu, dropped: %llu\n",
                helper.restarts(), static_cast<unsigned long long>(st.ownerFailures),
                static_cast<unsigned long long>(st.dropped));
    std::map<std::string, int> errors;
    for (const auto& e : st.entries) errors[e.ruleId + " " + e.error]++;
    for (const auto& [text, n] : errors) std::printf("  diagnostic entries: %d x [%s]\n", n, text.c_str());
  }
  std::printf("redirect rule: %s", run({"/bin/sh", "-c", "nft list table inet benchredir | grep counter"}).out.c_str());
  helper.stop();
  return 0;
}
