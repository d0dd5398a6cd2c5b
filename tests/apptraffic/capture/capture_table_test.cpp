// The capture table's text, its ownership journal, the drawn capture
// parameters and the checks on the kernel's policy rules and routes.
#include "apptraffic/capture/capture_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "apptraffic/routing/node_protection.h"
#include "apptraffic/protection/system_protection.h"

namespace velnor {
namespace {

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

TEST(CaptureJournalTest, WritesTheCommentWithLowerCaseHexMark) {
  captureJournal j{4242, 917, "123456", 0x5A00BEEE, 10001, 1};
  EXPECT_EQ(j.comment(), "velnor-app-traffic-v1:4242:917:123456:5a00beee:10001:1");
  EXPECT_EQ(jsonQuoted(j.comment()), "\"velnor-app-traffic-v1:4242:917:123456:5a00beee:10001:1\"");
  auto back = parseJournalComment(j.comment(), 4242);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, j);
}

TEST(CaptureJournalTest, AcceptsOnlyAPlausibleJournalOfTheExpectedUser) {
  struct Case {
    std::string text;
    bool ok;
    std::string start = "";
  } cases[] = {
      {"velnor-app-traffic-v1:4242:917:123:5a000002:10001:1", true, "123"},
      {"velnor-app-traffic-v1:4242:917:123:5A00BEEE:10001:1", true, "123"},  // upper-case hex
      {"velnor-app-traffic-v1:4242:917:000123:5a000002:10001:1", true, "123"},
      {"velnor-app-traffic-v1:4242:2147483647:1:ffffffff:75535:1", true, "1"},
      {"velnor-app-traffic-v1:4242:917:123:5a000002:10001:1:7", false},  // seventh field
      {"velnor-app-traffic-v1:4242:917::5a000002:10001:1", false},       // empty field
      {"velnor-app-traffic-v1:4242:917:123:5a000002:9999:1", false},     // table below range
      {"velnor-app-traffic-v1:4242:917:123:5a000002:75536:1", false},    // table above range
      {"velnor-app-traffic-v1:4242:917:123:5a000002:10001:2", false},    // priority
      {"velnor-app-traffic-v1:4243:917:123:5a000002:10001:1", false},    // another user
      {"velnor-app-traffic-v1:4242:0:123:5a000002:10001:1", false},      // pid 0
      {"velnor-app-traffic-v1:4242:2147483648:123:5a000002:10001:1", false},
      {"velnor-app-traffic-v1:4242:917:123:0:10001:1", false},            // mark 0
      {"velnor-app-traffic-v1:4242:917:123:100000000:10001:1", false},    // mark beyond 32 bits
      {"velnor-app-traffic-v1:4242:917:123:0x5a000002:10001:1", false},   // prefix
      {"velnor-app-traffic-v1:+4242:917:123:5a000002:10001:1", false},    // sign
      {"velnor-app-traffic-v1:4242:917:99999999999999999999:5a000002:10001:1", false},  // overflow
      {"velnor-app-traffic-v2:4242:917:123:5a000002:10001:1", false},
      {"velnor-app-traffic-v1:4242:917:123:5a000002:10001", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parseJournalComment(c.text, 4242);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (parsed.ok()) {
      EXPECT_EQ(parsed->Start, c.start) << c.text;
      EXPECT_EQ(parsed->UID, 4242u);
      EXPECT_EQ(parsed->Priority, 1);
    } else {
      EXPECT_EQ(parsed.error().text(), "capture table ownership invalid") << c.text;
    }
  }
}

TEST(CaptureParametersTest, DrawsMarksTableAndQueueFromTheRandomBytes) {
  struct Case {
    std::array<uint8_t, 8> bytes;
    uint32_t capture;
    int64_t table;
    uint16_t queue;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0x5A000000, 10000, 32768},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x5AFFFFFE, 75535, 32769},
      {{0x12, 0x34, 0x56, 0x79, 0x00, 0x01, 0x7f, 0xfe}, 0x5A345678, 10001, 65534},
      {{0xa5, 0x00, 0x00, 0x01, 0x27, 0x10, 0x7f, 0xff}, 0x5A000000, 20000, 32768},
  };
  for (const auto& c : cases) {
    CaptureParameters p = captureParameters(c.bytes);
    EXPECT_EQ(p.captureMark, c.capture);
    EXPECT_EQ(p.captureMark >> 24, 0x5Au);
    EXPECT_EQ(p.captureMark % 2, 0u);
    EXPECT_EQ(p.bypassMark, c.capture + 1);
    EXPECT_EQ(p.routeTable, c.table);
    EXPECT_EQ(p.priority, 1);
    EXPECT_EQ(p.queueNumber, c.queue);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The full table of a user with one protected node and a small set of
// discovered networks and resolvers, as the kernel receives it.
TEST(CaptureTableTest, MatchesTheGoldenTable) {
  systemProtection system;
  system.Networks = {*netaddr::Prefix::parse("192.168.1.0/24"), *netaddr::Prefix::parse("fd00:1::/64")};
  system.DNS = {*netaddr::Address::parse("192.168.1.1")};
  ASSERT_TRUE(system.normalize().ok());
  nodeProtectionSnapshot nodes;
  ASSERT_TRUE(nodeProtectionSnapshot::fromJson(
      Json::parse(R"({"runtime_id":"51515151515151515151515151515151","revision":")" + std::string(64, 'a') +
                  R"(","sequence":1,"nodes":[{"node_id":")" + std::string(64, '7') +
                  R"(","endpoints":[{"ip":"203.0.113.7","port":443,"protocol":"tcp"}]}]})"),
      nodes));
  ASSERT_TRUE(validate(&nodes).ok());

  CaptureParameters p = captureParameters({0x12, 0x34, 0x56, 0x79, 0x00, 0x01, 0x7f, 0xfe});
  captureJournal journal{4242, 917, "123456", p.captureMark, p.routeTable, p.priority};
  auto sys = nftables(&system);
  auto node = nftables(&nodes, p.bypassMark);
  CaptureTableInput input{captureTableName(4242), jsonQuoted(journal.comment()), sys.sets + node.sets,
                          node.rules + sys.rules, p.bypassMark, 4242, p.queueNumber, p.captureMark, 41001, 41002};
  std::string text = captureTableText(input);

  const std::string golden = std::string(VELNOR_SOURCE_DIR) + "/tests/apptraffic/golden/capture_table.nft";
  if (std::getenv("VELNOR_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << text;
  EXPECT_EQ(text, readFile(golden)) << "regenerate with VELNOR_UPDATE_GOLDEN=1 after checking the difference";
  EXPECT_NE(text.back(), '\n');
}

TEST(CaptureTableTest, JournalTableAndTheInstallTransaction) {
  EXPECT_EQ(journalTableText("velnor_app_4242", "\"velnor-app-traffic-v1:4242:1:2:5a000002:10001:1\""),
            "table inet velnor_app_4242 { comment \"velnor-app-traffic-v1:4242:1:2:5a000002:10001:1\"; }");
  EXPECT_EQ(installTransaction("velnor_app_4242", "table inet velnor_app_4242 {\n}", std::nullopt),
            "delete table inet velnor_app_4242\ntable inet velnor_app_4242 {\n}");
  EXPECT_EQ(installTransaction("velnor_app_4242", "table inet velnor_app_4242 {\n}", "velnor_guard_4242"),
            "delete table inet velnor_app_4242\ntable inet velnor_app_4242 {\n}\ndelete table inet velnor_guard_4242");
  EXPECT_EQ(guardComment(4242), "velnor-app-traffic-recovery-v1:4242");
  EXPECT_EQ(fwmarkText(0x5A000002), "0x5a000002/0xffffffff");
}

TEST(PolicyConflictTest, RefusesRulesConsultedBeforeTheCaptureRule) {
  const std::string conflict = "higher priority routing policy conflicts with application capture";
  constexpr uint32_t kMain = 254;
  struct Case {
    std::vector<PolicyRule> rules;
    std::string error;
  } cases[] = {
      {{{0, kLocalRouteTable}, {32766, kMain}, {32767, 253}}, ""},
      {{}, ""},
      {{{2, kMain}}, ""},
      {{{1, 100}}, conflict},
      {{{0, kMain}}, conflict},
      {{{0, 0}}, conflict},  // a rule that looks up no table (blackhole, goto)
      {{{1, kLocalRouteTable}}, conflict},
      {{{0, kLocalRouteTable}, {0, kLocalRouteTable}}, ""},
      {{{32766, kMain}, {1, 10001}}, conflict},
  };
  for (const auto& c : cases) {
    std::string listed;
    for (const PolicyRule& r : c.rules) listed += std::to_string(r.priority) + ":" + std::to_string(r.table) + " ";
    EXPECT_EQ(errorOf(checkPolicyRules(c.rules)), c.error) << listed;
  }
}

TEST(PolicyConflictTest, RouteTableIsFreeOnlyWhenNoRouteIsInIt) {
  const std::vector<TableRoute> routes = {{kLocalRouteTable, kLocalRouteType}, {254, 1}, {10002, kLocalRouteType}};
  EXPECT_FALSE(routeTableInUse(routes, 10001));
  EXPECT_FALSE(routeTableInUse({}, 10001));
  EXPECT_TRUE(routeTableInUse(routes, 10002));
  EXPECT_TRUE(routeTableInUse(std::vector<TableRoute>{{10001, 1}}, 10001)) << "a route of any type";
  EXPECT_FALSE(routeTableInUse(routes, -1));
}

TEST(PolicyConflictTest, FindsRulesAndLocalRoutesStillNamingATable) {
  struct Case {
    std::vector<PolicyRule> rules;
    std::vector<TableRoute> routes;
    bool ruleLeft;
    bool routeLeft;
  } cases[] = {
      {{{1, 10001}}, {{10001, kLocalRouteType}}, true, true},
      {{{0, kLocalRouteTable}, {32766, 254}}, {{kLocalRouteTable, kLocalRouteType}}, false, false},
      {{{1, 100011}, {1, 1000}}, {{100011, kLocalRouteType}, {1000, kLocalRouteType}}, false, false},
      {{}, {{10001, 1}}, false, false},  // only local routes count as capture's
      {{}, {}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rulesNameTable(c.rules, 10001), c.ruleLeft);
    EXPECT_EQ(localRoutesNameTable(c.routes, 10001), c.routeLeft);
  }
}

}  // namespace
}  // namespace velnor
