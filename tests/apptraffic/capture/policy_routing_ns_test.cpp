// Capture's policy routing made in process over rtnetlink, against the ip
// program in a private network namespace: what ip lists afterwards is the
// same as after the ip commands it stands for, either side removes what the
// other added, refusals read as ip's do, and the kernel's rules and routes
// read back as ip lists them.
#include "apptraffic/capture/policy_routing_linux.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/apptraffic/capture_kernel_state.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kTable = 23456;
constexpr int64_t kPriority = 1;
constexpr uint32_t kMark = 0x5a345678;

struct Family {
  int family;
  const char* flag;
  const char* everything;
};
constexpr Family kFamilies[] = {{AF_INET, "-4", "0.0.0.0/0"}, {AF_INET6, "-6", "::/0"}};

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

// What ip lists of the policy rules and of capture's route table, in full
// detail, both families.
std::string listings() {
  std::string text;
  for (const Family& f : kFamilies) {
    text += runTool("ip", {"-d", f.flag, "-j", "rule", "show"}) + "\n";
    text += runTool("ip", {"-d", f.flag, "-j", "route", "show", "table", "all", "type", "local"}) + "\n";
  }
  return text;
}

// The ip commands that in-process calls stand for, run as the program;
// their error text or "".
std::string ipRoute(const Family& f, const char* verb) {
  auto out = commandTimeout(10s, toolPath("ip"), "",
                            {f.flag, "route", verb, "local", f.everything, "dev", "lo", "table", std::to_string(kTable)});
  return out ? "" : out.error().text();
}
std::string ipRule(const Family& f, const char* verb) {
  auto out = commandTimeout(10s, toolPath("ip"), "",
                            {f.flag, "rule", verb, "priority", std::to_string(kPriority), "fwmark", fwmarkText(kMark),
                             "lookup", std::to_string(kTable)});
  return out ? "" : out.error().text();
}

std::string addInProcess(const Family& f) {
  std::string error = errorOf(addCaptureRoute(f.family, kTable, 3s));
  return error + errorOf(addCaptureRule(f.family, kPriority, kMark, kTable, 3s));
}
std::string deleteInProcess(const Family& f) {
  return errorOf(deleteCaptureRule(f.family, kPriority, kMark, kTable, 3s)) +
         errorOf(deleteCaptureRoute(f.family, kTable, 3s));
}

TEST(PolicyRoutingTest, AddsWhatTheIpCommandsAddAndRemovesIt) {
  const std::string before = listings();
  for (const Family& f : kFamilies) {
    ASSERT_EQ(ipRoute(f, "add"), "");
    ASSERT_EQ(ipRule(f, "add"), "");
  }
  const std::string byProgram = listings();
  ASSERT_NE(byProgram, before);
  for (const Family& f : kFamilies) EXPECT_EQ(deleteInProcess(f), "") << f.flag;
  EXPECT_EQ(listings(), before) << "in process removes what ip added";

  for (const Family& f : kFamilies) EXPECT_EQ(addInProcess(f), "") << f.flag;
  EXPECT_EQ(listings(), byProgram) << "ip lists the same as after its own commands";
  for (const Family& f : kFamilies) {
    EXPECT_EQ(ipRule(f, "del"), "");
    EXPECT_EQ(ipRoute(f, "del"), "");
  }
  EXPECT_EQ(listings(), before) << "ip removes what was added in process";
  EXPECT_EQ(leftovers(), "");
}

TEST(PolicyRoutingTest, RefusalsReadAsTheIpProgramsDo) {
  for (const Family& f : kFamilies) {
    // Removing what is not there.
    EXPECT_EQ(errorOf(deleteCaptureRoute(f.family, kTable, 3s)), ipRoute(f, "del")) << f.flag;
    EXPECT_EQ(errorOf(deleteCaptureRule(f.family, kPriority, kMark, kTable, 3s)), ipRule(f, "del")) << f.flag;
    // Adding what is there already.
    ASSERT_EQ(ipRoute(f, "add"), "");
    ASSERT_EQ(ipRule(f, "add"), "");
    const std::string route = ipRoute(f, "add");
    const std::string rule = ipRule(f, "add");
    EXPECT_EQ(route.rfind("system capture command failed: ", 0), 0u) << route;
    EXPECT_EQ(rule.rfind("system capture command failed: ", 0), 0u) << rule;
    EXPECT_EQ(errorOf(addCaptureRoute(f.family, kTable, 3s)), route) << f.flag;
    EXPECT_EQ(errorOf(addCaptureRule(f.family, kPriority, kMark, kTable, 3s)), rule) << f.flag;
    EXPECT_EQ(deleteInProcess(f), "");
  }
  EXPECT_EQ(leftovers(), "");
}

// A table number as ip prints it: the names of the standard tables, else
// the number.
uint32_t tableNumber(const Json& listed) {
  static const std::map<std::string, uint32_t> names = {{"local", 255}, {"main", 254}, {"default", 253}};
  if (listed.is_number_unsigned()) return listed.get<uint32_t>();
  auto name = listed.get<std::string>();
  auto known = names.find(name);
  return known != names.end() ? known->second : static_cast<uint32_t>(std::stoul(name));
}

TEST(PolicyRoutingTest, ReadsRulesAndRoutesAsIpListsThem) {
  for (const Family& f : kFamilies) {
    mustRun("ip", {f.flag, "rule", "add", "priority", "7", "lookup", "100"});
    mustRun("ip", {f.flag, "rule", "add", "priority", "70000", "fwmark", "0x10", "lookup", "70000"});
    mustRun("ip", {f.flag, "route", "add", "local", f.everything, "dev", "lo", "table", "70001"});
    mustRun("ip", {f.flag, "route", "add", "unreachable", f.family == AF_INET ? "192.0.2.0/24" : "2001:db8::/64",
                   "table", "100"});

    auto rules = listPolicyRules(f.family, 3s);
    ASSERT_TRUE(rules.ok()) << rules.error().text();
    auto listed = parseIpListing(runTool("ip", {f.flag, "-j", "rule", "show"}));
    ASSERT_TRUE(listed.has_value());
    std::vector<PolicyRule> expected;
    for (const Json& rule : *listed)
      expected.push_back({rule.value("priority", 0u), tableNumber(rule.at("table"))});
    EXPECT_EQ(*rules, expected) << f.flag;
    EXPECT_EQ(expected.size(), f.family == AF_INET ? 5u : 4u) << f.flag << ": the standard rules and the two added";

    auto routes = listTableRoutes(f.family, 3s);
    ASSERT_TRUE(routes.ok()) << routes.error().text();
    std::vector<TableRoute> local;
    for (const TableRoute& route : *routes)
      if (route.table == 70001 || route.table == 100) local.push_back(route);
    std::sort(local.begin(), local.end(), [](const TableRoute& a, const TableRoute& b) { return a.table < b.table; });
    EXPECT_EQ(local, (std::vector<TableRoute>{{100, 7}, {70001, kLocalRouteType}})) << f.flag;  // 7: RTN_UNREACHABLE
    EXPECT_TRUE(routeTableInUse(*routes, 100));
    EXPECT_FALSE(localRoutesNameTable(*routes, 100)) << "an unreachable route is not capture's";
    EXPECT_TRUE(localRoutesNameTable(*routes, 70001));
    EXPECT_FALSE(routeTableInUse(*routes, 70002));
  }
}

}  // namespace
}  // namespace velnor::test
