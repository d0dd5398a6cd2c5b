// What one lease renewal and one protection set update cost, applied in
// process through libnftables against starting the nft program, on a
// capture-like table in a private network namespace. Each iteration runs
// both ways back to back (alternating which goes first), so both legs see
// the same load; the counters give each leg's p50 and p99 in milliseconds
// and the ratio of the medians. Capture's policy routing (its rule and local
// route in both families, added and removed) is measured the same way, over
// rtnetlink in process against the ip program. Needs root.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "apptraffic/base/tool_runner_linux.h"
#include "apptraffic/capture/capture_table.h"
#include "apptraffic/capture/nft_runner_linux.h"
#include "apptraffic/capture/policy_routing_linux.h"
#include "apptraffic/protection/system_protection.h"
#include "apptraffic/protection/system_runtime_linux.h"
#include "tests/support/bench_setup.h"

namespace {

using namespace velnor;
using Clock = std::chrono::steady_clock;

// Each benchmark times two ways of making the same kernel change, with its own clock around each
// leg, and publishes percentiles as counters. The nft benchmarks hand a script generator to
// sideBySide, which enters a network namespace, creates this table, runs both legs per iteration
// and deletes the table again. The policy routing benchmark follows the same pattern without a
// table, since each leg removes what it added. The table name is shared by the setup, the
// generated scripts and the cleanup, so all three must use this constant.
const std::string kTable = "velnor_bench";

// A protection record with a handful of networks and servers, as a laptop's
// discovery finds.
systemProtection laptopRecord(int variant) {
  systemProtection record;
  for (const char* prefix : {"192.168.1.0/24", "10.20.0.0/16", "198.18.0.0/15", "2001:db8:1::/64"})
    record.Networks.push_back(*netaddr::Prefix::parse(prefix));
  // Only this last network depends on the variant, so switching between variants 0 and 1 swaps one
  // prefix and leaves the other four alone.
  record.Networks.push_back(*netaddr::Prefix::parse(variant % 2 ? "192.0.2.0/24" : "198.51.100.0/24"));
  (void)record.normalize();
  return record;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

// Runs `script(i)` through both runners each iteration.
template <class Script>
void sideBySide(benchmark::State& state, Script script) {
  std::string why;
  // Must come before any table is made, so that the changes land in the private namespace, which
  // the started nft processes inherit.
  if (!velnor::test::enterNetworkNamespace(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto library = NftRunner::library();
  auto program = NftRunner::program();
  if (!library || !program) {
    state.SkipWithError("nft unavailable");
    return;
  }
  const std::string table = "table inet " + kTable + " {\n" + nftables(nullptr).sets +
                            " set capture_alive { type inet_proto; flags timeout; timeout 2s; }\n}\n";
  if (!(*program)->apply(std::chrono::seconds(3), table)) {
    state.SkipWithError("cannot create the table");
    return;
  }
  // One entry per iteration goes into each list, in milliseconds.
  std::vector<double> inProcess, started;
  size_t i = 0;
  std::string failure;
  for (auto _ : state) {
    // Built before the clock starts, so generating the text is not counted, and both legs apply
    // the identical text.
    const std::string text = script(i);
    for (int leg = 0; leg < 2; ++leg) {
      // On even i the library goes first, on odd i the program does; the second leg always takes
      // the other way.
      const bool libraryLeg = (leg == 0) == (i % 2 == 0);
      const auto t = Clock::now();
      auto done = (libraryLeg ? *library : *program)->apply(std::chrono::seconds(10), text);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      // Only the first failure is kept. The loop runs on, so the table is still deleted before the
      // error is reported.
      if (!done && failure.empty())
        failure = std::string(libraryLeg ? "library: " : "program: ") + done.error().text();
      (libraryLeg ? inProcess : started).push_back(ms);
    }
    ++i;
  }
  (void)(*program)->command(std::chrono::seconds(3), {"delete", "table", "inet", kTable});
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  const double libraryP50 = percentile(inProcess, 0.50);
  const double programP50 = percentile(started, 0.50);
  state.counters["library_p50_ms"] = libraryP50;
  state.counters["library_p99_ms"] = percentile(inProcess, 0.99);
  state.counters["program_p50_ms"] = programP50;
  state.counters["program_p99_ms"] = percentile(started, 0.99);
  // The program's median over the library's: 6 ms against 2 ms gives 3. It is 0 when there is no
  // library median to divide by.
  state.counters["p50_ratio"] = libraryP50 > 0 ? programP50 / libraryP50 : 0;
}

void BM_LeaseRenewal(benchmark::State& state) {
  sideBySide(state, [](size_t) { return leaseScript(kTable); });
}
// The fixed count gives 200 samples per leg and spares the setup the repeated trial runs the
// framework uses to choose a count. Real time is used because work in a child process does not
// show in this thread's CPU time.
BENCHMARK(BM_LeaseRenewal)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProtectionUpdate(benchmark::State& state) {
  const systemProtection records[2] = {laptopRecord(0), laptopRecord(1)};
  // Alternating the records makes each iteration's first leg bring a changed network set; the
  // second leg applies the same record again.
  sideBySide(state, [&](size_t i) { return nftUpdate(&records[i % 2], kTable); });
}
BENCHMARK(BM_ProtectionUpdate)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// One installation's policy routing added and removed again, both
// families: eight changes each way.
Outcome policyRoutingInProcess() {
  constexpr auto kLimit = std::chrono::seconds(10);
  // The route goes in before the rule that points to its table, so the rule never selects an empty
  // table.
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = addCaptureRoute(family, 23456, kLimit); !r) return r;
    if (auto r = addCaptureRule(family, 1, 0x5a345678, 23456, kLimit); !r) return r;
  }
  // Taken down in reverse, rule first, for the same reason.
  for (int family : {AF_INET, AF_INET6}) {
    if (auto r = deleteCaptureRule(family, 1, 0x5a345678, 23456, kLimit); !r) return r;
    if (auto r = deleteCaptureRoute(family, 23456, kLimit); !r) return r;
  }
  return success();
}

Outcome policyRoutingByProgram(const std::string& ip) {
  constexpr auto kLimit = std::chrono::seconds(10);
  // The same mark, priority and table number as in policyRoutingInProcess, so that both legs make
  // equal changes.
  const std::string mark = fwmarkText(0x5a345678);
  for (const char* verb : {"add", "del"}) {
    for (const char* family : {"-4", "-6"}) {
      // The second character of "-4" or "-6" picks the prefix that covers the whole family.
      const char* everything = family[1] == '4' ? "0.0.0.0/0" : "::/0";
      std::vector<std::vector<std::string>> runs = {
          {family, "route", verb, "local", everything, "dev", "lo", "table", "23456"},
          {family, "rule", verb, "priority", "1", "fwmark", mark, "lookup", "23456"}};
      // The list is in adding order; for "del" the swap puts the rule before its route.
      if (verb[0] == 'd') std::swap(runs[0], runs[1]);
      // Each entry is a separate start of ip, so a full pass costs eight: two verbs, two families,
      // two commands.
      for (const auto& args : runs)
        if (auto r = commandTimeout(kLimit, ip, "", args); !r) return r.error();
    }
  }
  return success();
}

void BM_PolicyRoutingInstallRemove(benchmark::State& state) {
  std::string why;
  if (!velnor::test::enterNetworkNamespace(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Looked up once ahead of the loop, so finding the program is not part of the timing.
  auto ip = trustedTool("ip");
  if (!ip) {
    state.SkipWithError(ip.error().text().c_str());
    return;
  }
  std::vector<double> inProcess, started;
  size_t i = 0;
  std::string failure;
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      const bool inProcessLeg = (leg == 0) == (i % 2 == 0);
      const auto t = Clock::now();
      // Both legs install the same entries, so the second depends on the first having removed its
      // own.
      auto done = inProcessLeg ? policyRoutingInProcess() : policyRoutingByProgram(*ip);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      if (!done && failure.empty())
        failure = std::string(inProcessLeg ? "in process: " : "program: ") + done.error().text();
      (inProcessLeg ? inProcess : started).push_back(ms);
    }
    ++i;
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  const double inProcessP50 = percentile(inProcess, 0.50);
  const double programP50 = percentile(started, 0.50);
  state.counters["in_process_p50_ms"] = inProcessP50;
  state.counters["in_process_p99_ms"] = percentile(inProcess, 0.99);
  state.counters["program_p50_ms"] = programP50;
  state.counters["program_p99_ms"] = percentile(started, 0.99);
  state.counters["p50_ratio"] = inProcessP50 > 0 ? programP50 / inProcessP50 : 0;
}
// Each iteration makes 16 changes per family pair of legs, eight in process and eight through ip;
// 100 iterations give 100 samples per leg, whose p99 is index 98.
BENCHMARK(BM_PolicyRoutingInstallRemove)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
