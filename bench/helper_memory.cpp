// Resident memory of the real helper process (VelnorAppTraffic, started as
// the desktop client starts it, driven over its control socket) in three
// states, on a kernel with the nftables queue expression (the real-kernel
// lane):
//
//   idle       capture active, nothing relayed yet;
//   tcp        FLOWS relayed TCP connections held open: programs of the user
//              (100 connections each) open them one after another to the far
//              server, each captured, handed to the helper's relay and
//              carried through v2ray, and keep them open; how many v2ray
//              logged (relayed) is printed with the figure;
//   udp        the UDP budget at its limit: a program sends 15 of the
//              largest datagrams (which fill one session's own share) from
//              each of 96 sockets (1.5 ms apart, so that the helper keeps up
//              and the kernel does not drop them at its listener) to a remote
//              whose core takes the association request and never answers,
//              so every datagram waits in its session until the budget
//              refuses more; the refused ones show in dropped_packets.
//
// VmRSS and VmHWM (peak) come from /proc/<helper>/status. Each round starts
// a fresh helper per phase. Needs root; runs in private namespaces.
//
// Usage: helper_memory [ROUNDS] [FLOWS]   (default 1 and 1000)
// Prints one line per measurement:
//   memory round=R state=S rss_kib=N hwm_kib=M [details]
// and "failed round=R state=S why=..." for a measurement that did not happen.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "tests/support/cores.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"

using namespace velnor;
using namespace velnor::test;
using Json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAppUid = 4861;
const std::string kServer = "198.51.100.1";
const std::string kUdpRemote = "198.51.100.7";
constexpr uint16_t kServerPort = 9000;
const std::string kProgram = "/tmp/bench/captured/tcp_lane_peer";
const std::string kUser = hex64(0x20);
const std::string kPass = hex64(0x21);
constexpr int kPerProgram = 100;      // TCP connections each holding program opens
constexpr int kUdpSockets = 96;       // more than the budget holds at one session's share each
constexpr int kUdpRounds = 15;        // largest datagrams that fit one session's share
constexpr int kUdpPayload = 65497;    // the largest UDP payload over IPv4 with a SOCKS header to spare

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "helper_memory: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// Every thread of every process named `comm` (niceness is per thread).
void reniceAll(const std::string& comm, int value) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "comm");
    std::string c;
    if (!std::getline(in, c) || c != comm) continue;
    for (const auto& task : fs::directory_iterator(entry.path() / "task"))
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(task.path().filename().c_str())), value);
  }
}

void sh(const std::string& command) {
  auto r = run({"/bin/sh", "-c", command});
  if (r.status != 0) die(command + ": " + r.out + r.err);
}

// A field of /proc/PID/status in KiB, or -1.
long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

std::string field(const std::string& line, const std::string& name) {
  auto at = line.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string revision(int n) { return hex(0xd0 + static_cast<unsigned>(n), 64); }

Json snapshot(const std::string& rev, uint16_t corePort, bool udpPhase) {
  Json rules = Json::array();
  if (!udpPhase) {
    Json app = {{"platform", "linux"}, {"path", kProgram}, {"name", "bench client"}, {"match_kind", "executable"}};
    rules.push_back({{"id", "bench-app"}, {"enabled", true},   {"applications", Json::array({app})},
                     {"action", "node"},  {"username", kUser}, {"password", kPass}});
  }
  Json nodes = {{"runtime_id", hex(0x66, 32)}, {"revision", rev}, {"sequence", 1}, {"nodes", Json::array()}};
  return {{"schema_version", 2},
          {"revision", rev},
          {"host", "127.0.0.1"},
          {"port", corePort},
          {"default_username", udpPhase ? kUser : hex64(1)},
          {"default_password", udpPhase ? kPass : hex64(2)},
          // The UDP phase sends everything of the user through the core.
          {"fallback_action", udpPhase ? "global" : "bypass"},
          {"rules", rules},
          {"node_protection", nodes}};
}

// The desktop client stand-in that is the helper's host, and the helper it
// starts.
class Host {
 public:
  Host() {
    const std::string client = installFixture("control_client", "/tmp/bin/control_client");
    UniqueFd in, out;
    child_ = spawn({client, controlSocketPath(kAppUid)},
                   SpawnOptions{.uid = kAppUid, .gid = kAppUid, .stdinWriter = &in, .captureStdout = &out});
    channel_ = LineChannel(std::move(in), std::move(out));
    if (!eventually([&] {
          auto id = readHost(child_.pid());
          return id.ok() && id->uid == kAppUid && id->executable == client;
        }))
      die("the host did not start");
  }

  Json ask(const Json& request, int timeoutMs = 60000) {
    last_ = channel_.ask("json " + request.dump(), timeoutMs);
    return Json::parse(last_, nullptr, false);
  }
  // The last answer as it came, for reports of answers that were not JSON.
  const std::string& lastAnswer() const { return last_; }

  // A helper with capture active for `snap`; empty text, or why not. On a
  // starved emulated machine the capture's nft runs can time out: up to three
  // helpers are started, and the failed starts are printed.
  std::string startHelper(Child& helper, const Json& snap) {
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      why = startOnce(helper, snap);
      if (why.empty()) return why;
      std::printf("  !! helper start %d failed: %.300s\n", attempt + 1, why.c_str());
      std::fflush(stdout);
      stopHelper(helper);
    }
    return why;
  }

  std::string startOnce(Child& helper, const Json& snap) {
    helper = spawn({helperBinary(), "--uid", std::to_string(kAppUid), "--host-pid", std::to_string(child_.pid())});
    if (!eventually([&] { return ask({{"method", "status"}}, 5000).contains("supported"); }, 60000))
      return "the helper did not answer";
    Json answer = ask({{"method", "prepare"}, {"snapshot", snap.dump()}});
    if (answer.is_discarded() || answer.contains("error")) return "prepare: " + last_;
    answer = ask({{"method", "activate"}, {"revision", snap["revision"]}});
    if (answer.is_discarded() || answer.contains("error")) return "activate: " + last_;
    return "";
  }

  Json status() { return ask({{"method", "status"}}, 10000); }

  // Stops capture and waits for the helper to leave.
  void stopHelper(Child& helper) {
    if (helper.pid() <= 0) return;
    ask({{"method", "stop"}}, 30000);
    int status = 0;
    if (!helper.waitFor(15000, status)) helper.kill(SIGKILL);
    helper = Child();
  }

 private:
  Child child_;
  LineChannel channel_;
  std::string last_;
};

// A number of a status answer; 0 when the answer was not JSON (a helper that
// stopped answering).
uint64_t number(const Json& status, const char* key) {
  return status.is_object() && status.contains(key) && status[key].is_number_unsigned() ? status[key].get<uint64_t>() : 0;
}

// Whether the helper routes: active, its capture ready, no error.
std::string notRouting(const Json& status) {
  if (!status.is_object()) return "no status";
  if (status.value("active", false) && status.value("system_protection_state", "") == "ready" &&
      !status.contains("error"))
    return "";
  return status.value("error", status.value("system_protection_error", "not active"));
}

void report(int round, const char* state, pid_t helper, const std::string& details) {
  std::printf("memory round=%d state=%s rss_kib=%ld hwm_kib=%ld%s%s\n", round, state, statusKiB(helper, "VmRSS"),
              statusKiB(helper, "VmHWM"), details.empty() ? "" : " ", details.c_str());
  std::fflush(stdout);
}

void failed(int round, const char* state, std::string why) {
  for (char& c : why)
    if (c == '\n') c = ' ';
  std::printf("failed round=%d state=%s why=%s\n", round, state, why.c_str());
  std::fflush(stdout);
}

// Idle, then FLOWS relayed TCP connections held open.
void tcpPhase(int round, Host& host, V2rayCore& core, int flows) {
  Child helper;
  if (std::string why = host.startHelper(helper, snapshot(revision(round), core.port(), false)); !why.empty()) {
    failed(round, "idle", why);
    return;
  }
  // Let start-up work (discovery, first lease renewals) settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (std::string why = notRouting(host.status()); !why.empty()) {
    failed(round, "idle", why);
    host.stopHelper(helper);
    return;
  }
  report(round, "idle", helper.pid(), "");

  const std::string target = kServer + ":" + std::to_string(kServerPort);
  const size_t logged = count(core.accessLog(), target);
  // Spread over programs of kPerProgram connections each, as a desktop's
  // connections are spread over its programs.
  struct Holder {
    Child child;
    LineChannel channel;
  };
  std::vector<Holder> holders;
  int opened = 0, refused = 0;
  std::string why;
  for (int left = flows; left > 0 && why.empty(); left -= kPerProgram) {
    const int n = std::min(left, kPerProgram);
    UniqueFd in, out;
    Child program = spawn({"/usr/bin/nice", "-n", "10", kProgram, "hold", kServer, std::to_string(kServerPort),
                           std::to_string(n)},
                          SpawnOptions{.uid = kAppUid, .gid = kAppUid, .stdinWriter = &in, .captureStdout = &out});
    holders.push_back({std::move(program), LineChannel(std::move(in), std::move(out))});
    const std::string held = holders.back().channel.readLine(600000);
    if (held.rfind("held=", 0) != 0) {
      why = "a program did not hold its connections: " + held;
      break;
    }
    opened += std::atoi(held.c_str() + 5);
    refused += std::atoi(field(held, "failed").c_str());
  }
  // A connection counts as relayed when the core logged it: one that the
  // capture let pass (its lease ran out on a starved machine) reached the
  // server directly and is not the helper's.
  eventually([&] { return count(core.accessLog(), target) >= logged + opened; }, 10000);
  const size_t relayed = count(core.accessLog(), target) - logged;
  const Json status = host.status();
  const std::string counts = "flows=" + std::to_string(opened) + " failed=" + std::to_string(refused) +
                             " relayed=" + std::to_string(relayed) +
                             " sessions=" + std::to_string(number(status, "sessions")) +
                             " owner_lookup_failures=" + std::to_string(number(status, "owner_lookup_failures")) +
                             " evicted_flows=" + std::to_string(number(status, "evicted_flows")) +
                             " descriptor_shortages=" + std::to_string(number(status, "descriptor_shortages")) +
                             " nft_runner=" + (status.is_object() ? status.value("nft_runner", "-") : "-");
  if (why.empty()) why = notRouting(status);
  if (why.empty()) report(round, "tcp", helper.pid(), counts);
  else failed(round, "tcp", why + " (" + counts + ")");
  for (Holder& h : holders) h.channel.ask("close", 60000);
  for (Holder& h : holders) h.child.wait();
  host.stopHelper(helper);
}

// Idle, then sessions filled until the UDP budget refuses.
void udpPhase(int round, Host& host, const std::string& flood) {
  // A core that takes every association request and never answers.
  const uint16_t port = freeLoopbackPort();
  const std::string log = "/run/fault-core.log";
  ::unlink(log.c_str());
  Child core = spawn({fixtureBinary("udp_fault_core"), std::to_string(port), log, "--stall"});
  if (!eventually([&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("ready") != std::string::npos;
      }))
    die("the fault core did not start");

  Child helper;
  if (std::string why = host.startHelper(helper, snapshot(revision(100 + round), port, true)); !why.empty()) {
    failed(round, "udp", why);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (std::string why = notRouting(host.status()); !why.empty()) {
    failed(round, "udp", why);
    host.stopHelper(helper);
    return;
  }
  report(round, "udp-idle", helper.pid(), "");

  UniqueFd in, out;
  // At the lowest priority: a sender that spins must not starve the
  // helper's lease renewal on a slow machine.
  Child program = spawn({"/usr/bin/nice", "-n", "19", flood, kServer, std::to_string(kUdpSockets)},
                        SpawnOptions{.uid = kAppUid, .gid = kAppUid, .stdinWriter = &in, .captureStdout = &out});
  LineChannel channel(std::move(in), std::move(out));
  if (channel.readLine().rfind("ports", 0) != 0) die("the flood program did not start");
  const uint64_t droppedBefore = number(host.status(), "dropped_packets");
  // The sessions' handshakes time out 5 s after they open; the peak while
  // they wait is what counts, so the resident size is sampled throughout.
  std::atomic<bool> sampling{true};
  long peak = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      peak = std::max(peak, statusKiB(helper.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string flooded = channel.ask("flood " + kUdpRemote + " 9000 " + std::to_string(kUdpPayload) + " " +
                                              std::to_string(kUdpRounds) + " 1500",
                                          120000);
  // Datagrams still in the listener's socket buffer are taken (or refused)
  // shortly after the sender is done.
  Json status;
  eventually([&] {
    status = host.status();
    return number(status, "dropped_packets") > droppedBefore;
  }, 1000);
  sampling.store(false);
  sampler.join();
  const uint64_t dropped = number(status, "dropped_packets") - droppedBefore;
  const long sent = std::atol(flooded.c_str() + (flooded.rfind("flooded ", 0) == 0 ? 8 : flooded.size()));
  std::ostringstream details;
  details << "sampled_peak_kib=" << peak << " sent=" << sent << " dropped=" << dropped
          << " sessions=" << number(status, "sessions");
  std::string why = notRouting(status);
  if (flooded.rfind("flooded ", 0) != 0) why = "the flood did not run: " + flooded;
  // Refused datagrams show that the budget was reached; without them the
  // figure is still printed, and the report says the limit was not seen.
  if (why.empty()) report(round, "udp", helper.pid(), details.str());
  else failed(round, "udp", why);
  channel.ask("close");
  host.stopHelper(helper);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 77;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const int flows = argc > 2 ? std::atoi(argv[2]) : 1000;
  // The far server and v2ray each hold a descriptor or two per flow.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const std::string peer = (fs::read_symlink("/proc/self/exe").parent_path() / "tcp_lane_peer").string();

  enterSandbox();
  addTestUser(kAppUid, "membench");
  fs::create_directories(fs::path(kProgram).parent_path());
  fs::create_directories("/tmp/bin");
  installProgram(peer, kProgram);
  const std::string flood = installFixture("udp_flood", "/tmp/bin/udp_flood");
  sh("ip link add bench0 type veth peer name bench1 && ip addr add " + kServer + "/24 dev bench0 && ip addr add " +
     kUdpRemote + "/24 dev bench0 && ip link set bench1 up && ip link set bench0 up");

  UniqueFd serverOut;
  // The load (far server, v2ray, the programs) runs at nice 10 and the
  // helper at 0: on a saturated emulated machine its lease renewal, an nft
  // run that must finish within 1 s, must not starve behind them.
  Child server = spawn({"/usr/bin/nice", "-n", "10", peer, "serve", kServer, std::to_string(kServerPort)},
                       SpawnOptions{.captureStdout = &serverOut});
  LineChannel serverLines(UniqueFd(), std::move(serverOut));
  if (serverLines.readLine(10000) != "ready") die("the far server did not start");
  ::mkdir("/run/core", 0700);
  auto core = V2rayCore::start({{kUser, kPass, "bench-app"}}, "/run/core");
  if (!core) die("v2ray did not start");
  reniceAll("v2ray", 10);

  std::printf("helper_memory: %d rounds, %d TCP flows, UDP %d sockets x %d datagrams of %d bytes, kernel %s",
              rounds, flows, kUdpSockets, kUdpRounds, kUdpPayload, run({"/bin/uname", "-r"}).out.c_str());
  std::fflush(stdout);
  Host host;
  for (int r = 1; r <= rounds; ++r) {
    tcpPhase(r, host, *core, flows);
    udpPhase(r, host, flood);
  }
  return 0;
}
