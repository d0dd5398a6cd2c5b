// Rule matching on the packet path: a full snapshot (256 rules of 64
// applications, half of them directories) against a deep executable path.
// The directory paths come in every length up to beyond the deep path's, so
// every ancestor of it is really looked up (the worst case for matching).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "apptraffic/routing/config.h"
#include "tests/support/hex.h"

namespace velnor {
namespace {

using test::hex64;

// The deep executable under test: 20 directory levels.
const std::string kDeep = "/opt/vendor/suite/lib/x86_64/runtime/a/b/c/d/e/f/g/h/i/j/k/l/m/bin/tool";

Snapshot fullSnapshot(const std::string& lastRuleDirectory) {
  Snapshot s;
  s.schemaVersion = 2;
  s.revision = hex64(1);
  s.host = "127.0.0.1";
  s.port = 1080;
  s.defaultUsername = Secret(hex64(2));
  s.defaultPassword = Secret(hex64(3));
  s.fallbackAction = "global";
  for (unsigned r = 0; r < kMaxRules; ++r) {
    Rule rule;
    rule.id = "rule-" + std::to_string(r);
    rule.enabled = true;
    rule.action = "node";
    rule.username = Secret(hex64(0x1000 + r));
    rule.password = Secret(hex64(0x2000 + r));
    for (unsigned a = 0; a < kMaxApplications; ++a) {
      if (a % 2 == 0) {
        std::string exe = "/opt/vendor/suite/lib/x86_64/runtime/app" + std::to_string(r) + "-" + std::to_string(a);
        rule.applications.push_back({"linux", exe + "/bin/tool", "App", "", "executable"});
      } else {
        std::string dir = "/srv/" + std::to_string(r) + "/" + std::string(a + (r % 8) * 8, 'd');
        rule.applications.push_back({"linux", dir, "App", "", "directory"});
      }
    }
    s.rules.push_back(std::move(rule));
  }
  if (!lastRuleDirectory.empty()) s.rules.back().applications.back().path = lastRuleDirectory;
  s.index = std::make_shared<const routingIndex>(buildRoutingIndex(s));
  return s;
}

void BM_MatchDeepPathFallback(benchmark::State& state) {
  Snapshot s = fullSnapshot("");
  for (auto _ : state) benchmark::DoNotOptimize(Match(s, kDeep));
}
BENCHMARK(BM_MatchDeepPathFallback);

void BM_MatchDeepPathLastRuleDirectory(benchmark::State& state) {
  Snapshot s = fullSnapshot("/opt/vendor");
  if (Match(s, kDeep).ruleId != "rule-255") state.SkipWithError("unexpected route");
  for (auto _ : state) benchmark::DoNotOptimize(Match(s, kDeep));
}
BENCHMARK(BM_MatchDeepPathLastRuleDirectory);

void BM_MatchExactInTheMiddle(benchmark::State& state) {
  Snapshot s = fullSnapshot("");
  const std::string exe = "/opt/vendor/suite/lib/x86_64/runtime/app128-0/bin/tool";
  if (Match(s, exe).ruleId != "rule-128") state.SkipWithError("unexpected route");
  for (auto _ : state) benchmark::DoNotOptimize(Match(s, exe));
}
BENCHMARK(BM_MatchExactInTheMiddle);

}  // namespace
}  // namespace velnor
