// The reliability campaign of the capture helper, on a kernel with the
// nftables queue expression (the real-kernel lane; scripts/soak.sh). Every
// part runs in private network and mount namespaces with a desktop test user,
// v2ray as the core and far echo servers on 198.51.100.1 behind a veth pair.
//
//   soak kill [CYCLES]                 SIGKILL the real helper while it
//                                      routes, in the middle of "activate"
//                                      and in the middle of "stop"; the next
//                                      helper must leave nothing of the old
//                                      capture in the kernel or /run and
//                                      route again
//   soak lifecycle [CYCLES] [EVERY]    prepare/activate/pause/resume/stop of
//                                      the helper's engine with traffic; its
//                                      descriptors, threads and resident
//                                      memory sampled every EVERY cycles must
//                                      not climb
//   soak load [CLIENTS] [TCP] [UDP] [PARALLEL] [PAUSE_EVERY_MS]
//                                      CLIENTS control connections asking for
//                                      the status in a loop while TCP flows
//                                      and UDP sessions are relayed; answer
//                                      latency, and every flow's bytes hashed
//                                      at both ends (PARALLEL TCP flows and
//                                      half as many UDP sessions at a time;
//                                      with PAUSE_EVERY_MS, pause and resume
//                                      that often during the traffic)
//
// Each part prints its report and exits 1 when anything failed. Needs root.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/soak/soak_stream.h"
#include "tests/support/cores.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"
#include "tests/support/report_text.h"

using namespace velnor;
using namespace velnor::test;
using namespace velnor::soak;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUid = 4861;
const std::string kServer = "198.51.100.1";
constexpr uint16_t kCheckPort = 8001;       // one flow that shows routing works
constexpr uint16_t kBackgroundPort = 8002;  // traffic flowing while the helper is killed
constexpr uint16_t kLoadPort = 8003;        // the load part's flows, logged by the server
constexpr uint16_t kUdpPort = 8101;
const std::string kApps = "/tmp/soak/apps";
const std::string kRelayClient = kApps + "/relay_client";
const std::string kFlows = kApps + "/soak_flows";
const std::string kHost = "/tmp/soak/bin/soak_host";
const std::string kRuleId = "soak-node";
const std::string kUser = hex64(0x51);
const std::string kPass = hex64(0x52);
const std::string kServerLog = "/run/soak-server.log";

// Niceness of the traffic's processes (the programs, the far servers, v2ray);
// the helper and the control clients keep 0. On a saturated emulated machine
// this keeps the helper's lease renewal (an nft run that must finish within
// 1 s) from starving behind the traffic it relays.
int trafficNice() {
  const char* value = std::getenv("SOAK_NICE");
  return value && *value ? std::atoi(value) : 10;
}

std::vector<std::string> niced(std::vector<std::string> argv) {
  if (trafficNice() == 0) return argv;
  argv.insert(argv.begin(), {"/usr/bin/nice", "-n", std::to_string(trafficNice())});
  return argv;
}

// Every thread of the process called `comm` (niceness is per thread).
void renice(const std::string& comm, int value) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "comm");
    std::string c;
    if (!std::getline(in, c) || c != comm) continue;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task", ignored))
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(task.path().filename().c_str())), value);
  }
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

void must(const char* tool, const std::vector<std::string>& args, std::string_view input = "") {
  auto out = commandTimeout(std::chrono::seconds(20), toolPath(tool), input, args);
  if (!out.ok()) die(std::string(tool) + " " + args[0] + ": " + out.error().text());
}

// The top-level "error" of a control answer (diagnostic entries carry their
// own); the whole text when it is no answer at all, empty when it succeeded.
std::string answerError(const std::string& answer) {
  const Json j = Json::parse(answer, nullptr, false);
  if (!j.is_object() || !j.contains("supported")) return answer.empty() ? "<no answer>" : answer;
  const Json* error = findMember(j, "error");
  return error == nullptr ? "" : error->dump();
}

bool answerActive(const std::string& answer) {
  const Json j = Json::parse(answer, nullptr, false);
  return j.is_object() && j.value("active", false);
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string revisionOf(unsigned n) { return hex(0x50000000u + n, 64); }

// The routing snapshot: one node rule for every program under kApps.
std::string snapshotText(uint16_t corePort, const std::string& revision, const std::string& runtimeId) {
  Json app = {{"platform", "linux"}, {"path", kApps}, {"name", "soak programs"}, {"match_kind", "directory"}};
  Json rule = {{"id", kRuleId},    {"enabled", true}, {"applications", Json::array({app})},
               {"action", "node"}, {"username", kUser}, {"password", kPass}};
  Json nodes = {{"runtime_id", runtimeId}, {"revision", revision}, {"sequence", 1}, {"nodes", Json::array()}};
  Json snapshot = {{"schema_version", 2},          {"revision", revision},          {"host", "127.0.0.1"},
                   {"port", corePort},             {"default_username", hex64(1)}, {"default_password", hex64(2)},
                   {"fallback_action", "bypass"},  {"rules", Json::array({rule})}, {"node_protection", nodes}};
  return snapshot.dump();
}

// ---------------------------------------------------------------------------
// The far side: echo servers in a process of their own (so that the engine's
// process, sampled by the lifecycle part, holds nothing of theirs). The load
// port's flows and all datagrams are logged with their id and hash.

class ServerLog {
 public:
  explicit ServerLog(const std::string& path) : out_(std::fopen(path.c_str(), "a")) {}
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  FILE* out_;
};

int listenOn(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kServer.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind " + std::to_string(port));
  if (type == SOCK_STREAM && ::listen(fd, 512) != 0) die("listen");
  return fd;
}

void echoConnection(int c, bool logged, ServerLog& log) {
  uint8_t buf[65536];
  uint8_t header[kTcpHeader];
  size_t headerHave = 0, payload = 0;
  StreamHash hash;
  for (;;) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    size_t at = 0;
    while (logged && headerHave < kTcpHeader && at < static_cast<size_t>(n)) header[headerHave++] = buf[at++];
    hash.add(buf + at, static_cast<size_t>(n) - at);
    payload += static_cast<size_t>(n) - at;
    bool ok = true;
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = ::send(c, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      ok = w > 0;
      done += std::max<ssize_t>(w, 0);
    }
    if (!ok) break;
  }
  if (logged && headerHave == kTcpHeader) {
    log.line("tcp " + std::to_string(getBig64(header)) + " " + std::to_string(payload) + " " +
             std::to_string(hash.value));
  }
  ::close(c);
}

int serve() {
  ::setpriority(PRIO_PROCESS, 0, trafficNice());
  ServerLog log(kServerLog);
  std::vector<std::thread> threads;
  for (uint16_t port : {kCheckPort, kBackgroundPort, kLoadPort}) {
    const int listener = listenOn(SOCK_STREAM, port);
    threads.emplace_back([listener, port, &log] {
      for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread(echoConnection, c, port == kLoadPort, std::ref(log)).detach();
      }
    });
  }
  const int udp = listenOn(SOCK_DGRAM, kUdpPort);
  threads.emplace_back([udp, &log] {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) continue;
      if (static_cast<size_t>(n) >= kUdpHeader) {
        StreamHash hash;
        hash.add(buf + kUdpHeader, static_cast<size_t>(n) - kUdpHeader);
        log.line("udp " + std::to_string(getBig64(buf)) + " " + std::to_string(getBig32(buf + 8)) + " " +
                 std::to_string(static_cast<size_t>(n) - kUdpHeader) + " " + std::to_string(hash.value));
      }
      ::sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  return 0;
}

// ---------------------------------------------------------------------------
// The scene every part shares.

struct World {
  Child server;
  std::unique_ptr<V2rayCore> core;
  std::set<std::string> runBaseline;  // /run before any helper ran
};

std::set<std::string> runEntries() {
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator("/run", fs::directory_options::skip_permission_denied))
    entries.insert(e.path().string());
  return entries;
}

void setUp(World& world, const std::string& self) {
  enterSandbox();
  addTestUser(kUid, "soakuser");
  const fs::path dir = fs::path(self).parent_path();
  fs::create_directories(kApps);
  fs::create_directories(fs::path(kHost).parent_path());
  installFixture("relay_client", kRelayClient);
  installProgram((dir / "soak_flows").string(), kFlows);
  installProgram((dir / "soak_host").string(), kHost);
  // A veth pair rather than a dummy device: some kernels lack the latter.
  must("ip", {"link", "add", "soak0", "type", "veth", "peer", "name", "soak1"});
  must("ip", {"addr", "add", kServer + "/24", "dev", "soak0"});
  must("ip", {"link", "set", "soak1", "up"});
  must("ip", {"link", "set", "soak0", "up"});
  UniqueFd serverOut;
  world.server = spawn({self, "serve"}, SpawnOptions{.captureStdout = &serverOut});
  LineChannel serverLines(UniqueFd(), std::move(serverOut));
  if (serverLines.readLine(20000) != "ready") die("the far servers did not start");
  ::mkdir("/run/core", 0700);
  world.core = V2rayCore::start({{kUser, kPass, kRuleId}}, "/run/core");
  if (!world.core) die("v2ray did not start");
  renice("v2ray", trafficNice());
  world.runBaseline = runEntries();
}

// What is left of a capture: tables (capture and recovery guard), policy
// rules, routes outside the main and local tables, and files in /run beyond
// the running helper's socket and lock. Empty when nothing is.
std::string kernelAndRunLeftovers(const World& world, bool helperRunning) {
  std::string found = leftovers();
  for (const char* family : {"-4", "-6"}) {
    auto routes = parseIpListing(runTool("ip", {family, "-j", "route", "show", "table", "all"}));
    if (!routes) return found + "<ip routes unreadable>";
    for (const Json& route : *routes) {
      const Json* table = findMember(route, "table");
      if (table != nullptr && *table != "local" && *table != "main")
        found += std::string(family) + " route " + route.dump() + "; ";
    }
  }
  std::set<std::string> allowed = world.runBaseline;
  // The lock file stays once made (it is never deleted, so that two helpers
  // can never lock different files of the same name).
  allowed.insert(controlSocketPath(kUid) + ".lock");
  if (helperRunning) allowed.insert(controlSocketPath(kUid));
  for (const auto& entry : runEntries()) {
    if (!allowed.count(entry) && !entry.starts_with("/run/core/") && entry != kServerLog) found += "file " + entry + "; ";
  }
  return found;
}

// One flow of the node rule's program to the far server: intact, and seen by
// the core under the rule's tag. Empty when so, else why not.
std::string routedCheck(const World& world) {
  const std::string target = kServer + ":" + std::to_string(kCheckPort);
  auto logged = [&] {
    std::istringstream lines(world.core->accessLog());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find(target) != std::string::npos && line.find("[" + kRuleId + "]") != std::string::npos;
    return n;
  };
  const size_t before = logged();
  RunResult r = run(niced({kRelayClient, kServer, std::to_string(kCheckPort), "65536", "echo"}), SpawnOptions{.uid = kUid});
  if (field(r.out, "received") != "65536" || field(r.out, "received_hash") != field(r.out, "sent_hash") ||
      field(r.out, "end") != "eof")
    return "flow not intact: " + r.out;
  if (!eventually([&] { return logged() > before; }, 10000)) return "flow not in the core's access log";
  return "";
}

// Traffic of the node rule's program, one flow after another, while a flag
// is up (its failures are expected while the helper dies and are counted
// only for the report).
class BackgroundTraffic {
 public:
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        RunResult r = run(niced({kRelayClient, kServer, std::to_string(kBackgroundPort), "262144", "echo"}),
                          SpawnOptions{.uid = kUid});
        (field(r.out, "received_hash") == field(r.out, "sent_hash") && field(r.out, "end") == "eof" ? intact_ : broken_)++;
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  ~BackgroundTraffic() { stop(); }
  long intact() const { return intact_; }
  long broken() const { return broken_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<long> intact_{0}, broken_{0};
  std::thread thread_;
};

// The real helper, bound to the desktop client stand-in of the test user.
class RealHelper {
 public:
  RealHelper() {
    UniqueFd out;
    host_ = spawn({kHost, controlSocketPath(kUid)}, SpawnOptions{.uid = kUid, .stdinWriter = &hostIn_, .captureStdout = &out});
    lines_ = LineChannel(UniqueFd(), std::move(out));
    if (!eventually([&] {
          auto id = readHost(host_.pid());
          return id.ok() && id->uid == kUid && id->executable == kHost;
        }))
      die("the client stand-in did not start");
  }

  // Starts a helper and waits until it answers (its start-up recovery is
  // over then); milliseconds taken, negative when it never answered.
  double start() {
    const auto begin = Clock::now();
    helper_ = spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host_.pid())});
    while (msSince(begin) < 90000) {
      if (ask(R"({"method":"status"})").find("\"supported\"") != std::string::npos) return msSince(begin);
      int status = 0;
      if (helper_.waitFor(0, status)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  std::string ask(const std::string& body) {
    send(body);
    return answer();
  }
  void send(const std::string& body) {
    const std::string line = "json " + body + "\n";
    if (::write(hostIn_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("client stand-in gone");
  }
  std::string answer(int timeoutMs = 150000) { return lines_.readLine(timeoutMs); }
  std::string command(const std::string& line, int timeoutMs = 600000) {
    const std::string text = line + "\n";
    if (::write(hostIn_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("client stand-in gone");
    return lines_.readLine(timeoutMs);
  }

  // Prepare and activate; empty when the helper routes, else its answer.
  std::string activate(uint16_t corePort, const std::string& revision) {
    const std::string prepared = prepare(corePort, revision);
    if (!prepared.empty()) return prepared;
    const std::string answer = ask(activateBody(revision));
    return answerError(answer).empty() && answerActive(answer) ? "" : answer;
  }
  std::string prepare(uint16_t corePort, const std::string& revision) {
    Json prepare = {{"method", "prepare"}, {"snapshot", snapshotText(corePort, revision, hex(0x5e, 32))}};
    const std::string answer = ask(prepare.dump());
    return answerError(answer).empty() ? "" : answer;
  }
  static std::string activateBody(const std::string& revision) {
    return Json{{"method", "activate"}, {"revision", revision}}.dump();
  }

  void kill() {
    helper_.kill(SIGKILL);
    helper_.wait();
    helper_ = Child();
  }
  // Waits for the helper to leave on its own; false when it did not within 60 s.
  bool exited() {
    int status = 0;
    if (!helper_.waitFor(60000, status)) return false;
    helper_ = Child();
    return true;
  }
  pid_t pid() const { return helper_.pid(); }

 private:
  Child host_;
  UniqueFd hostIn_;
  LineChannel lines_;
  Child helper_;
};

// ---------------------------------------------------------------------------
// Kill cycles.

enum Phase { kDuringActivate, kWhileRouting, kDuringStop };
const char* const kPhaseNames[] = {"during activate", "while routing", "during stop"};

struct PhaseCounts {
  int cycles = 0, landedMidOperation = 0, leftovers = 0, routedAgainFailures = 0, otherFailures = 0;
};

int killCycles(World& world, int cycles, unsigned seed) {
  std::mt19937 random(seed);
  const uint16_t corePort = world.core->port();
  const std::string revision = revisionOf(1);
  RealHelper helper;
  BackgroundTraffic traffic;
  std::map<Phase, PhaseCounts> counts;
  std::vector<double> activateMs = {}, stopMs = {}, recoveryMs = {};
  auto estimate = [](const std::vector<double>& v, double fallback) { return v.empty() ? fallback : percentile(v, 0.5); };
  int failures = 0;
  auto fail = [&](Phase phase, int cycle, const std::string& what) {
    std::printf("  !! cycle %d (%s): %s\n", cycle, kPhaseNames[phase], what.c_str());
    ++failures;
  };

  std::printf("kill cycles: %d, seed %u\n", cycles, seed);
  if (helper.start() < 0) die("the first helper did not answer");
  if (const std::string e = helper.activate(corePort, revision); !e.empty()) die("the first helper did not activate: " + e);
  if (const std::string e = routedCheck(world); !e.empty()) die("the first helper does not route: " + e);
  traffic.start();
  const auto campaignStart = Clock::now();

  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const auto phase = static_cast<Phase>((cycle - 1) % 3);
    PhaseCounts& c = counts[phase];
    ++c.cycles;
    const auto cycleStart = Clock::now();
    bool landed = false;
    if (phase == kWhileRouting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
      helper.kill();
      landed = true;
    } else if (phase == kDuringStop) {
      const int delay = std::uniform_int_distribution<int>(0, static_cast<int>(estimate(stopMs, 800)))(random);
      helper.send(R"({"method":"stop"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      helper.kill();
      landed = helper.answer().find("\"supported\"") == std::string::npos;
    } else {
      // From a helper that stopped cleanly to one killed while it installs.
      auto stopStart = Clock::now();
      const std::string stopped = helper.ask(R"({"method":"stop"})");
      const double answered = msSince(stopStart);
      if (!answerError(stopped).empty() || !helper.exited()) {
        fail(phase, cycle, "the clean stop before the activation failed: " + stopped);
        ++c.otherFailures;
        helper.kill();
      } else {
        stopMs.push_back(answered);
      }
      if (const std::string e = kernelAndRunLeftovers(world, false); !e.empty()) {
        fail(phase, cycle, "a clean stop left " + e);
        ++c.leftovers;
      }
      if (helper.start() < 0 || !helper.prepare(corePort, revision).empty()) {
        fail(phase, cycle, "the helper before the interrupted activation did not start");
        ++c.otherFailures;
      }
      const int delay = std::uniform_int_distribution<int>(0, static_cast<int>(estimate(activateMs, 1500)))(random);
      helper.send(RealHelper::activateBody(revision));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      helper.kill();
      landed = helper.answer().find("\"supported\"") == std::string::npos;
    }
    c.landedMidOperation += landed;

    // The next helper recovers; nothing of the killed one's capture stays.
    const double recovered = helper.start();
    if (recovered < 0) {
      fail(phase, cycle, "the next helper did not answer");
      ++c.otherFailures;
      break;
    }
    recoveryMs.push_back(recovered);
    if (const std::string e = kernelAndRunLeftovers(world, true); !e.empty()) {
      fail(phase, cycle, "left over after recovery: " + e);
      ++c.leftovers;
      // Clear it so that the next cycles count their own.
      run({helperBinary(), "--stop", "--uid", std::to_string(kUid)});
      helper.exited();
      if (helper.start() < 0) die("no helper after the forced stop");
    }
    // And routes new traffic again.
    const auto activateStart = Clock::now();
    std::string e = helper.activate(corePort, revision);
    if (e.empty()) {
      activateMs.push_back(msSince(activateStart));
      e = routedCheck(world);
    }
    if (!e.empty()) {
      fail(phase, cycle, "not routed again: " + e);
      ++c.routedAgainFailures;
      // Start afresh so that one failure does not fail every later cycle.
      helper.kill();
      if (helper.start() < 0 || !helper.activate(corePort, revision).empty()) die("no routing helper any more");
    }
    std::printf("cycle %3d %-16s killed %s, recovered in %.0f ms, %.1f s\n", cycle, kPhaseNames[phase],
                landed ? "mid-operation" : "after the answer", recovered, msSince(cycleStart) / 1000);
    std::fflush(stdout);
  }
  traffic.stop();
  const double seconds = msSince(campaignStart) / 1000;

  // The last helper stops cleanly and leaves nothing.
  const std::string stopped = helper.ask(R"({"method":"stop"})");
  if (!answerError(stopped).empty() || !helper.exited()) {
    std::printf("  !! the last helper's stop: %s\n", stopped.c_str());
    ++failures;
  }
  if (const std::string e = kernelAndRunLeftovers(world, false); !e.empty()) {
    std::printf("  !! left after the last stop: %s\n", e.c_str());
    ++failures;
  }

  std::printf("\nkill report (%.0f s, %.1f s per cycle)\n", seconds, seconds / std::max(cycles, 1));
  std::printf("%-18s %7s %14s %10s %16s %8s\n", "killed", "cycles", "mid-operation", "leftovers", "routed-again fail",
              "other");
  PhaseCounts total;
  for (Phase phase : {kDuringActivate, kWhileRouting, kDuringStop}) {
    const PhaseCounts& c = counts[phase];
    std::printf("%-18s %7d %14d %10d %16d %8d\n", kPhaseNames[phase], c.cycles, c.landedMidOperation, c.leftovers,
                c.routedAgainFailures, c.otherFailures);
    total.cycles += c.cycles;
    total.landedMidOperation += c.landedMidOperation;
    total.leftovers += c.leftovers;
    total.routedAgainFailures += c.routedAgainFailures;
    total.otherFailures += c.otherFailures;
  }
  std::printf("%-18s %7d %14d %10d %16d %8d\n", "all", total.cycles, total.landedMidOperation, total.leftovers,
              total.routedAgainFailures, total.otherFailures);
  std::printf("recovery (start to first answer) ms: p50 %.0f, max %.0f; activate ms: p50 %.0f; stop (to its answer) ms: p50 %.0f\n",
              percentile(recoveryMs, 0.5), percentile(recoveryMs, 1.0), percentile(activateMs, 0.5),
              percentile(stopMs, 0.5));
  std::printf("background flows: %ld intact, %ld cut by the kills\n", traffic.intact(), traffic.broken());
  std::printf("kill: %s\n", failures == 0 ? "PASS" : "FAIL");
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Lifecycle cycles of the helper's engine. A control "stop" ends the real
// helper, so a series over many stops is taken from the engine in this
// process (the echo servers and v2ray run elsewhere; this process only adds
// its short-lived children's pipes).

struct Sample {
  int cycle;
  long fds, threads, rssKiB;
  long anonKiB = 0, fileKiB = 0;  // resident anonymous and file-backed memory
  long heapUsedKiB = 0;           // what malloc has handed out and not got back
  long heapHeldKiB = 0;           // what malloc holds from the system for that
  int arenas = 0;                 // malloc's arenas
};

Sample sampleSelf(int cycle) {
  Sample s{cycle, 0, 0, 0};
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++s.fds;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++s.threads;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("RssAnon:")) s.anonKiB = std::atol(line.c_str() + 8);
    if (line.starts_with("RssFile:")) s.fileKiB = std::atol(line.c_str() + 8);
  }
  const struct mallinfo2 heap = ::mallinfo2();
  s.heapUsedKiB = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  s.heapHeldKiB = static_cast<long>((heap.arena + heap.hblkhd) / 1024);
  char* info = nullptr;
  size_t infoSize = 0;
  if (FILE* out = ::open_memstream(&info, &infoSize)) {
    ::malloc_info(0, out);
    std::fclose(out);
    for (std::string_view text(info, infoSize); text.find("<heap nr=") != std::string_view::npos;
         text.remove_prefix(text.find("<heap nr=") + 1))
      ++s.arenas;
    std::free(info);
  }
  return s;
}

// A flow through the engine; empty when its echo came back whole.
std::string engineFlow() {
  RunResult r = run(niced({kRelayClient, kServer, std::to_string(kCheckPort), "16384", "echo"}), SpawnOptions{.uid = kUid});
  if (field(r.out, "received") == "16384" && field(r.out, "received_hash") == field(r.out, "sent_hash") &&
      field(r.out, "end") == "eof")
    return "";
  return r.out.empty() ? "no report" : r.out;
}

int lifecycleCycles(World& world, int cycles, int every) {
  Child host = spawn({"/bin/sleep", "36000"}, SpawnOptions{.uid = kUid});
  if (!eventually([&] {
        auto id = readHost(host.pid());
        return id.ok() && id->uid == kUid;
      }))
    die("host process not seen");
  auto created = NewEngine(host.pid(), kUid);
  if (!created.ok()) die(created.error().text());
  Engine& engine = **created;
  const std::string target = kServer + ":" + std::to_string(kCheckPort);
  int failures = 0, flows = 0;
  std::vector<Sample> samples{sampleSelf(0)};
  std::printf("lifecycle cycles: %d, sampled every %d\n", cycles, every);
  const auto start = Clock::now();
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    // A stopped engine retires its node-protection runtime, so every cycle
    // brings its own, as a restarted client would.
    const std::string revision = revisionOf(static_cast<unsigned>(cycle));
    auto snapshot = DecodeSnapshot(snapshotText(world.core->port(), revision, hex(0x5e000000u + static_cast<unsigned>(cycle), 32)));
    if (!snapshot.ok()) die(snapshot.error().text());
    std::string error;
    auto step = [&](const char* what, const Outcome& o) {
      if (error.empty() && !o.ok()) error = std::string(what) + ": " + o.error().text();
    };
    step("prepare", engine.Prepare(&*snapshot));
    step("activate", engine.Activate(revision));
    if (error.empty()) {
      error = engineFlow();
      ++flows;
    }
    step("pause", engine.Pause());
    step("resume", engine.Activate(revision));
    if (error.empty()) {
      error = engineFlow();
      ++flows;
    }
    const EngineStatus before = engine.Status();
    if (error.empty() && (!before.active || before.systemProtectionState != "ready"))
      error = "not routing before stop: " + before.systemProtectionState + " " + before.systemProtectionError;
    step("stop", engine.Stop());
    if (!error.empty()) {
      ++failures;
      const EngineStatus after = engine.Status();
      std::printf("  !! cycle %d: %s (protection %s \"%s\")\n", cycle, error.c_str(),
                  after.systemProtectionState.c_str(), after.systemProtectionError.c_str());
      (void)engine.Stop();  // so that the next cycle starts from a stopped engine
    }
    if (const std::string e = kernelAndRunLeftovers(world, false); !e.empty()) {
      ++failures;
      std::printf("  !! cycle %d left %s\n", cycle, e.c_str());
    }
    if (cycle == 1 || cycle % every == 0 || cycle == cycles) {
      samples.push_back(sampleSelf(cycle));
      const Sample& s = samples.back();
      std::printf("cycle %4d  fds %3ld  threads %3ld  VmRSS %6ld KiB (anon %6ld, file %6ld)  malloc used %6ld KiB, "
                  "held %6ld KiB in %d arenas  (%.1f s)\n",
                  cycle, s.fds, s.threads, s.rssKiB, s.anonKiB, s.fileKiB, s.heapUsedKiB, s.heapHeldKiB, s.arenas,
                  msSince(start) / 1000);
      std::fflush(stdout);
    }
  }
  const double seconds = msSince(start) / 1000;
  // Every flow went through the core.
  size_t logged = 0;
  eventually([&] {
    logged = count(world.core->accessLog(), target);
    return logged >= static_cast<size_t>(flows);
  }, 10000);
  if (logged < static_cast<size_t>(flows)) {
    ++failures;
    std::printf("  !! the core logged %zu of %d flows\n", logged, flows);
  }

  // The first cycles warm up. Besides the relays' first connections, malloc
  // keeps what each of its arenas once held for the threads that come and go
  // with every capture: resident memory steps up once to the busiest
  // cycle's level and holds there, while what malloc has handed out stays
  // flat. So descriptors and threads of a stopped engine must come back
  // exactly; what malloc has handed out must not end more than 1 MiB above
  // its highest level in the first half of the run (a leak), and resident
  // memory not more than 8 MiB above its own (a climb that never settles).
  const Sample& base = samples[1];
  const Sample& last = samples.back();
  std::vector<std::string> climbs;
  if (last.fds > base.fds) climbs.push_back("descriptors " + std::to_string(base.fds) + " -> " + std::to_string(last.fds));
  if (last.threads > base.threads)
    climbs.push_back("threads " + std::to_string(base.threads) + " -> " + std::to_string(last.threads));
  if (samples.size() >= 4) {
    const size_t half = 1 + (samples.size() - 1) / 2;
    long rssSettled = 0, usedSettled = 0;
    for (size_t i = 1; i < half; ++i) {
      rssSettled = std::max(rssSettled, samples[i].rssKiB);
      usedSettled = std::max(usedSettled, samples[i].heapUsedKiB);
    }
    if (last.rssKiB > rssSettled + 8192)
      climbs.push_back("VmRSS " + std::to_string(rssSettled) + " -> " + std::to_string(last.rssKiB) + " KiB");
    if (last.heapUsedKiB > usedSettled + 1024)
      climbs.push_back("malloc in use " + std::to_string(usedSettled) + " -> " + std::to_string(last.heapUsedKiB) +
                       " KiB");
  }
  std::printf("\nlifecycle report (%.0f s, %.2f s per cycle): %d cycles, %d flows through the core, %d failed cycles\n",
              seconds, seconds / std::max(cycles, 1), cycles, flows, failures);
  std::printf("before the first cycle: fds %ld, threads %ld, VmRSS %ld KiB; after it: fds %ld, threads %ld, VmRSS %ld KiB\n",
              samples[0].fds, samples[0].threads, samples[0].rssKiB, base.fds, base.threads, base.rssKiB);
  std::printf("series (cycle:fds/threads/VmRSS KiB/malloc in use KiB):");
  for (const Sample& s : samples) std::printf(" %d:%ld/%ld/%ld/%ld", s.cycle, s.fds, s.threads, s.rssKiB, s.heapUsedKiB);
  std::printf("\n");
  for (const auto& c : climbs) std::printf("  !! climbed: %s\n", c.c_str());
  const bool pass = failures == 0 && climbs.empty();
  std::printf("lifecycle: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Load.

struct FlowRecord {
  size_t bytes;
  uint64_t hash;
};

int load(World& world, int clients, int tcpFlows, int udpSessions, int parallel, int pauseEveryMs) {
  constexpr size_t kTcpBytes = 16384;
  constexpr int kDatagrams = 4;
  constexpr size_t kDatagramSize = 512;
  constexpr uint64_t kFirstTcp = 1, kFirstUdp = 1000000;
  RealHelper helper;
  if (helper.start() < 0) die("the helper did not answer");
  if (const std::string e = helper.activate(world.core->port(), revisionOf(7)); !e.empty()) die("activation: " + e);
  std::printf("load: %d control clients, %d TCP flows of %zu bytes (%d at a time), %d UDP sessions of %d x %zu bytes (%d at a time)\n",
              clients, tcpFlows, kTcpBytes, parallel, udpSessions, kDatagrams, kDatagramSize, std::max(1, parallel / 2));

  // Control clients for as long as the traffic lasts.
  const std::string started = helper.command("load " + std::to_string(clients));
  if (started != "started") die("the control clients did not start: " + started);
  const auto begin = Clock::now();
  RunResult tcp, udp;
  std::thread tcpRun([&] {
    tcp = run(niced({kFlows, "tcp", kServer, std::to_string(kLoadPort), std::to_string(tcpFlows), std::to_string(parallel),
                     std::to_string(kTcpBytes), std::to_string(kFirstTcp)}),
              SpawnOptions{.uid = kUid});
  });
  std::thread udpRun([&] {
    udp = run(niced({kFlows, "udp", kServer, std::to_string(kUdpPort), std::to_string(udpSessions), std::to_string(std::max(1, parallel / 2)),
                     std::to_string(kDatagrams), std::to_string(kDatagramSize), std::to_string(kFirstUdp)}),
              SpawnOptions{.uid = kUid});
  });
  // Optionally, pause and resume while the traffic runs: sessions then close
  // from the control side while their own tasks may be closing them too.
  int pauses = 0;
  std::atomic<bool> trafficDone{false};
  std::thread done([&] {
    tcpRun.join();
    udpRun.join();
    trafficDone = true;
  });
  while (pauseEveryMs > 0 && !trafficDone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseEveryMs));
    if (trafficDone) break;
    helper.ask(R"({"method":"pause"})");
    helper.ask(RealHelper::activateBody(revisionOf(7)));
    ++pauses;
  }
  done.join();
  if (pauseEveryMs > 0) std::printf("paused and resumed %d times during the traffic\n", pauses);
  const double seconds = msSince(begin) / 1000;
  const std::string control = helper.command("finish");
  const std::string status = helper.ask(R"({"method":"status"})");

  // Both ends: the server's hash of what each flow carried must be the
  // stream's; the program compared every echoed byte itself.
  std::map<uint64_t, FlowRecord> tcpSeen;
  std::map<std::pair<uint64_t, uint32_t>, std::vector<FlowRecord>> udpSeen;
  {
    std::ifstream in(kServerLog);
    for (std::string kind; in >> kind;) {
      uint64_t id = 0, hash = 0;
      size_t bytes = 0;
      uint32_t seq = 0;
      if (kind == "tcp" && in >> id >> bytes >> hash) tcpSeen[id] = {bytes, hash};
      if (kind == "udp" && in >> id >> seq >> bytes >> hash) udpSeen[{id, seq}].push_back({bytes, hash});
    }
  }
  int tcpCorruptAtServer = 0, tcpMissingAtServer = 0, udpCorruptAtServer = 0, udpMissingAtServer = 0;
  for (int i = 0; i < tcpFlows; ++i) {
    const uint64_t id = kFirstTcp + static_cast<uint64_t>(i);
    auto it = tcpSeen.find(id);
    if (it == tcpSeen.end()) {
      ++tcpMissingAtServer;
    } else if (it->second.bytes != kTcpBytes || it->second.hash != streamHash(id, kTcpBytes)) {
      ++tcpCorruptAtServer;
      std::printf("  !! tcp flow %llu reached the server as %zu bytes, hash %llu\n", static_cast<unsigned long long>(id),
                  it->second.bytes, static_cast<unsigned long long>(it->second.hash));
    }
  }
  for (int i = 0; i < udpSessions; ++i) {
    const uint64_t id = kFirstUdp + static_cast<uint64_t>(i);
    for (uint32_t seq = 0; seq < kDatagrams; ++seq) {
      auto it = udpSeen.find({id, seq});
      if (it == udpSeen.end()) {
        ++udpMissingAtServer;
        continue;
      }
      for (const FlowRecord& r : it->second) {
        if (r.bytes != kDatagramSize || r.hash != streamHash(datagramSeed(id, seq), kDatagramSize)) {
          ++udpCorruptAtServer;
          std::printf("  !! datagram %llu/%u reached the server as %zu bytes\n", static_cast<unsigned long long>(id), seq,
                      r.bytes);
        }
      }
    }
  }
  const std::string coreLog = world.core->accessLog();
  const size_t tcpThroughCore = count(coreLog, "tcp:" + kServer + ":" + std::to_string(kLoadPort));
  const size_t udpThroughCore = count(coreLog, "udp:" + kServer + ":" + std::to_string(kUdpPort));

  std::printf("\nload report (%.1f s of traffic)\n", seconds);
  std::printf("control: %s\n", control.c_str());
  std::printf("tcp program: %s", tcp.out.empty() ? "(no report)\n" : tcp.out.c_str());
  std::printf("udp program: %s", udp.out.empty() ? "(no report)\n" : udp.out.c_str());
  std::printf("server side: tcp %zu flows logged, %d corrupt, %d missing; udp %d corrupt, %d datagrams never arrived\n",
              tcpSeen.size(), tcpCorruptAtServer, tcpMissingAtServer, udpCorruptAtServer, udpMissingAtServer);
  std::printf("core access log: %zu TCP connections, %zu UDP lines to the far server\n", tcpThroughCore, udpThroughCore);
  const Json st = Json::parse(status, nullptr, false);
  auto member = [&](const char* key) {
    const Json* m = st.is_object() ? findMember(st, key) : nullptr;
    return m == nullptr ? std::string("-") : m->dump();
  };
  std::printf("helper after the load: active %s, protection %s %s %s, dropped packets %s, owner lookups failed %s, "
              "full flow table: %s evicted, %s new dropped, %s new passed, "
              "accepts short of descriptors %s, nft run by %s\n",
              member("active").c_str(), member("system_protection_state").c_str(),
              member("system_protection_error").c_str(), member("system_protection_reason").c_str(),
              member("dropped_packets").c_str(), member("owner_lookup_failures").c_str(),
              member("evicted_flows").c_str(), member("dropped_new_flows").c_str(),
              member("passed_new_flows").c_str(), member("descriptor_shortages").c_str(),
              member("nft_runner").c_str());
  const bool routedThroughout = answerActive(status) && member("system_protection_state") == "\"ready\"" &&
                                (clients == 0 || field(control, "unrouted") == "0");

  const std::string stopped = helper.ask(R"({"method":"stop"})");
  const bool stoppedCleanly = answerError(stopped).empty() && helper.exited();
  const std::string left = kernelAndRunLeftovers(world, false);
  if (!left.empty()) std::printf("  !! left after stop: %s\n", left.c_str());

  const bool corrupt = tcpCorruptAtServer > 0 || udpCorruptAtServer > 0 || field(tcp.out, "corrupt") != "0" ||
                       field(udp.out, "corrupt") != "0";
  const bool lost = field(tcp.out, "intact") != std::to_string(tcpFlows) ||
                    field(udp.out, "intact") != std::to_string(udpSessions);
  const bool controlFailed = field(control, "failed") != "0" || field(control, "requests") == "0";
  std::printf("control answer latency: p50 %s ms, p99 %s ms (aim: p99 below 100 ms on real hardware)\n",
              field(control, "p50_ms").c_str(), field(control, "p99_ms").c_str());
  const bool pass = !corrupt && !lost && !controlFailed && stoppedCleanly && left.empty() && routedThroughout &&
                    tcpThroughCore >= static_cast<size_t>(tcpFlows);
  if (!routedThroughout) std::printf("  !! the helper stopped routing during the load\n");
  if (corrupt) std::printf("  !! corrupted bytes\n");
  if (lost) std::printf("  !! flows that did not complete\n");
  if (controlFailed) std::printf("  !! control requests failed\n");
  if (!stoppedCleanly) std::printf("  !! stop: %s\n", stopped.c_str());
  if (tcpThroughCore < static_cast<size_t>(tcpFlows)) std::printf("  !! TCP flows that went around the core\n");
  std::printf("load: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  if (part == "serve") return serve();
  if (part != "kill" && part != "lifecycle" && part != "load") {
    std::fprintf(stderr,
                 "usage: soak kill [CYCLES] | lifecycle [CYCLES] [EVERY] | load [CLIENTS] [TCP_FLOWS] [UDP_SESSIONS] [PARALLEL] [PAUSE_EVERY_MS]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "soak: needs root\n");
    return 77;
  }
  auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  World world;
  setUp(world, self);
  std::printf("soak %s on kernel %s", part.c_str(), run({"/bin/uname", "-r"}).out.c_str());
  std::printf("traffic programs, far servers and v2ray at nice %d; the helper and control clients at 0\n", trafficNice());
  std::fflush(stdout);
  if (part == "kill") {
    const char* seed = std::getenv("SOAK_SEED");
    return killCycles(world, arg(2, 100),
                      seed && *seed ? static_cast<unsigned>(std::atol(seed)) : std::random_device{}());
  }
  if (part == "lifecycle") return lifecycleCycles(world, arg(2, 1000), std::max(1, arg(3, 100)));
  return load(world, arg(2, 16), arg(3, 1000), arg(4, 500), std::max(1, arg(5, 8)), arg(6, 0));
}
