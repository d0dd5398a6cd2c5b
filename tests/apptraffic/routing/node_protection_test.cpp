#include "apptraffic/routing/node_protection.h"
#include "tests/support/hex.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace velnor {
namespace {

using test::hex;

const std::string kRuntimeA = hex(0xa, 32);
const std::string kRuntimeB = hex(0xb, 32);
const std::string kRuntimeC = hex(0xc, 32);
const std::string kRevision = hex(0x1, 64);
const std::string kRevision2 = hex(0x2, 64);

nodeEndpoint ep(const std::string& ip, uint16_t port, const std::string& protocol = "tcp", uint16_t portEnd = 0) {
  return {ip, port, protocol, portEnd};
}

nodeProtectionSnapshot snapshotOf(std::vector<std::vector<nodeEndpoint>> nodes, uint64_t sequence = 1,
                                  const std::string& runtime = kRuntimeA, const std::string& revision = kRevision) {
  nodeProtectionSnapshot s;
  s.runtimeId = runtime;
  s.revision = revision;
  s.sequence = sequence;
  for (unsigned i = 0; i < nodes.size(); ++i) s.nodes.push_back({hex(0x100 + i, 64), std::move(nodes[i])});
  return s;
}

nodeProtectionSnapshot validated(nodeProtectionSnapshot s) {
  auto r = validate(&s);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return s;
}

TEST(NodeProtectionValidation, RefusesEachFieldWithItsText) {
  const std::string version = "节点保护版本无效";
  const std::string id = "节点保护标识无效";
  const std::string endpoint = "节点保护端点无效";
  auto one = [](nodeEndpoint e) { return snapshotOf({{std::move(e)}}); };
  struct Case {
    std::string name;
    nodeProtectionSnapshot snapshot;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain IPv4", one(ep("203.0.113.7", 443)), ""},
      {"plain IPv6", one(ep("2001:db8::5", 10000, "udp", 10100)), ""},
      {"no nodes", snapshotOf({}), ""},
      {"node without endpoints", snapshotOf({{}}), ""},
      {"runtime id 31 digits", [&] { auto s = one(ep("1.1.1.1", 1)); s.runtimeId.pop_back(); return s; }(), version},
      {"runtime id 33 digits", [&] { auto s = one(ep("1.1.1.1", 1)); s.runtimeId += "0"; return s; }(), version},
      {"runtime id uppercase", [&] { auto s = one(ep("1.1.1.1", 1)); s.runtimeId = std::string(32, 'A'); return s; }(),
       version},
      {"revision not hex", [&] { auto s = one(ep("1.1.1.1", 1)); s.revision = std::string(64, 'z'); return s; }(),
       version},
      {"sequence 0", [&] { auto s = one(ep("1.1.1.1", 1)); s.sequence = 0; return s; }(), version},
      {"sequence 1", [&] { auto s = one(ep("1.1.1.1", 1)); s.sequence = 1; return s; }(), ""},
      {"largest sequence", [&] { auto s = one(ep("1.1.1.1", 1)); s.sequence = 9223372036854775807ULL; return s; }(),
       ""},
      {"sequence above the signed range",
       [&] { auto s = one(ep("1.1.1.1", 1)); s.sequence = 9223372036854775808ULL; return s; }(), version},
      {"bad node id", [&] { auto s = one(ep("1.1.1.1", 1)); s.nodes[0].id = "node"; return s; }(), id},
      {"bad version before bad node id",
       [&] { auto s = one(ep("1.1.1.1", 1)); s.nodes[0].id = ""; s.sequence = 0; return s; }(), version},
      {"bad endpoint of an earlier node before a bad node id",
       [] { auto s = snapshotOf({{ep("0.0.0.0", 1)}, {}}); s.nodes[1].id = "x"; return s; }(), endpoint},
      {"bad node id before its own bad endpoint",
       [&] { auto s = one(ep("0.0.0.0", 1)); s.nodes[0].id = "x"; return s; }(), id},
      {"zone", one(ep("fe80::1%eth0", 1)), endpoint},
      {"port 0", one(ep("1.1.1.1", 0)), endpoint},
      {"port end below port", one(ep("1.1.1.1", 100, "tcp", 99)), endpoint},
      {"port end equal to port", one(ep("1.1.1.1", 100, "tcp", 100)), ""},
      {"protocol icmp", one(ep("1.1.1.1", 1, "icmp")), endpoint},
      {"protocol uppercase", one(ep("1.1.1.1", 1, "TCP")), endpoint},
      {"IPv4 multicast", one(ep("224.0.0.1", 1)), endpoint},
      {"IPv4 multicast top", one(ep("239.255.255.255", 1)), endpoint},
      {"IPv4 above multicast", one(ep("240.0.0.1", 1)), ""},
      {"IPv4 unspecified", one(ep("0.0.0.0", 1)), endpoint},
      {"IPv6 unspecified", one(ep("::", 1)), endpoint},
      {"IPv6 multicast", one(ep("ff02::1", 1)), endpoint},
      {"mapped unspecified", one(ep("::ffff:0.0.0.0", 1)), endpoint},
      {"mapped multicast", one(ep("::ffff:224.0.0.1", 1)), endpoint},
      {"host name", one(ep("node.example", 1)), endpoint},
      {"leading zero", one(ep("1.2.3.04", 1)), endpoint},
      {"surrounding space", one(ep(" 1.2.3.4", 1)), endpoint},
      {"IPv4 with a prefix", one(ep("1.2.3.0/24", 1)), endpoint},
      {"empty address", one(ep("", 1)), endpoint},
  };
  for (auto& c : cases) {
    auto r = validate(&c.snapshot);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.name;
  }
  auto missing = validate(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), version);
}

TEST(NodeProtectionValidation, AcceptsEachLimitAndRefusesOneMore) {
  auto nodes = [](size_t n) {
    return snapshotOf(std::vector<std::vector<nodeEndpoint>>(n));
  };
  // Endpoints spread over two nodes: the limit counts all of them together.
  auto endpoints = [](size_t n) {
    std::vector<std::vector<nodeEndpoint>> list(2);
    for (size_t i = 0; i < n; ++i) list[i % 2].push_back(ep("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 443));
    return snapshotOf(std::move(list));
  };
  struct Case {
    std::string name;
    nodeProtectionSnapshot atLimit;
    nodeProtectionSnapshot aboveLimit;
    std::string error;
  } cases[] = {
      {"nodes", nodes(4096), nodes(4097), "节点保护版本无效"},
      {"endpoints", endpoints(4096), endpoints(4097), "节点保护端点无效"},
  };
  for (auto& c : cases) {
    auto at = validate(&c.atLimit);
    EXPECT_TRUE(at.ok()) << c.name << ": " << (at.ok() ? "" : at.error().text());
    auto above = validate(&c.aboveLimit);
    EXPECT_EQ(above.ok() ? "" : above.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(endpoints(4096).nodes[0].endpoints.size() + endpoints(4096).nodes[1].endpoints.size(), 4096u);
}

TEST(NodeProtectionValidation, FailureLeavesTheBuiltRangesAsTheyWere) {
  auto s = validated(snapshotOf({{ep("192.0.2.1", 80)}}));
  s.nodes[0].endpoints.push_back(ep("0.0.0.0", 1));
  EXPECT_FALSE(validate(&s).ok());
  EXPECT_EQ(s.endpointRanges(), 1u);
}

TEST(NodeProtectionValidation, WritesCanonicalAddresses) {
  std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "node4_tcp:192.0.2.1 . 80"},
      {"::ffff:192.0.2.1", "node4_tcp:192.0.2.1 . 80"},
      {"::FFFF:C000:201", "node4_tcp:192.0.2.1 . 80"},
      {"2001:DB8:0:0:0:0:0:5", "node6_tcp:2001:db8::5 . 80"},
      {"2001:db8:0000:0000:1:0:0:1", "node6_tcp:2001:db8::1:0:0:1"  " . 80"},
      {"2001:0:0:1:0:0:0:1", "node6_tcp:2001:0:0:1::1 . 80"},
      {"2001:db8:0:1:1:1:1:1", "node6_tcp:2001:db8:0:1:1:1:1:1 . 80"},
      {"0:0:0:0:0:0:0:1", "node6_tcp:::1 . 80"},
      {"1::", "node6_tcp:1:: . 80"},
      {"::1.2.3.4", "node6_tcp:::102:304 . 80"},
      {"2001:db8::0:1", "node6_tcp:2001:db8::1 . 80"},
      {"fe80::00ab:1", "node6_tcp:fe80::ab:1 . 80"},
  };
  for (const auto& [ip, expected] : cases) {
    auto s = validated(snapshotOf({{ep(ip, 80)}}));
    std::string found;
    for (const auto& [name, elements] : values(&s))
      for (const auto& e : elements) found += name + ":" + e;
    EXPECT_EQ(found, expected) << ip;
  }
}

TEST(NodeProtectionValidation, MergesOverlappingAndAdjacentRanges) {
  struct Case {
    std::string name;
    std::vector<nodeEndpoint> endpoints;
    std::vector<std::string> elements;  // of node4_tcp
  } cases[] = {
      {"overlapping and adjacent", {ep("192.0.2.1", 80), ep("192.0.2.1", 81, "tcp", 90), ep("192.0.2.1", 85, "tcp", 100)},
       {"192.0.2.1 . 80-100"}},
      {"unsorted adjacent", {ep("192.0.2.1", 90, "tcp", 100), ep("192.0.2.1", 80, "tcp", 89)}, {"192.0.2.1 . 80-100"}},
      {"gap of one port", {ep("192.0.2.1", 80), ep("192.0.2.1", 82)}, {"192.0.2.1 . 80", "192.0.2.1 . 82"}},
      {"contained range keeps the wider end", {ep("192.0.2.1", 80, "tcp", 100), ep("192.0.2.1", 85, "tcp", 90)},
       {"192.0.2.1 . 80-100"}},
      {"same port twice", {ep("192.0.2.1", 443), ep("192.0.2.1", 443)}, {"192.0.2.1 . 443"}},
      {"explicit single-port range", {ep("192.0.2.1", 443, "tcp", 443)}, {"192.0.2.1 . 443"}},
      {"top port adjacent", {ep("192.0.2.1", 65535), ep("192.0.2.1", 65534)}, {"192.0.2.1 . 65534-65535"}},
      {"range to the top absorbs what follows",
       {ep("192.0.2.1", 100, "tcp", 65535), ep("192.0.2.1", 200), ep("192.0.2.1", 65535)}, {"192.0.2.1 . 100-65535"}},
      {"full range", {ep("192.0.2.1", 1, "tcp", 65535), ep("192.0.2.1", 65535)}, {"192.0.2.1 . 1-65535"}},
      {"mapped and plain address merge", {ep("::ffff:192.0.2.1", 80), ep("192.0.2.1", 81)}, {"192.0.2.1 . 80-81"}},
      {"other addresses stay apart", {ep("192.0.2.1", 80), ep("192.0.2.2", 81)}, {"192.0.2.1 . 80", "192.0.2.2 . 81"}},
      {"byte order of elements", {ep("192.0.2.1", 8080), ep("192.0.2.1", 80), ep("10.0.0.1", 9)},
       {"10.0.0.1 . 9", "192.0.2.1 . 80", "192.0.2.1 . 8080"}},
  };
  for (const auto& c : cases) {
    auto s = validated(snapshotOf({c.endpoints}));
    auto v = values(&s);
    EXPECT_EQ(v["node4_tcp"], c.elements) << c.name;
    EXPECT_EQ(s.endpointRanges(), c.elements.size()) << c.name;
  }
}

TEST(NodeProtectionValidation, MergesAcrossNodesButNotAcrossProtocols) {
  auto s = validated(snapshotOf({{ep("192.0.2.1", 80), ep("2001:db8::1", 53, "udp")},
                                 {ep("192.0.2.1", 81), ep("192.0.2.1", 80, "udp"), ep("2001:db8::1", 53, "tcp")}}));
  std::map<std::string, std::vector<std::string>> expected = {
      {"node4_tcp", {"192.0.2.1 . 80-81"}},
      {"node4_udp", {"192.0.2.1 . 80"}},
      {"node6_tcp", {"2001:db8::1 . 53"}},
      {"node6_udp", {"2001:db8::1 . 53"}},
  };
  EXPECT_EQ(values(&s), expected);
  EXPECT_EQ(s.endpointRanges(), 4u);
}

TEST(NodeProtectionValues, NamesAllFourSetsEvenWhenEmpty) {
  std::map<std::string, std::vector<std::string>> empty = {
      {"node4_tcp", {}}, {"node4_udp", {}}, {"node6_tcp", {}}, {"node6_udp", {}}};
  EXPECT_EQ(values(nullptr), empty);
  auto s = validated(snapshotOf({}));
  EXPECT_EQ(values(&s), empty);
}

// --- Packet path ---------------------------------------------------------

std::vector<uint8_t> address(const std::string& text) {
  uint8_t b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return {b, b + 4};
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), b), 1) << text;
  return {b, b + 16};
}

TEST(NodeProtectionPermits, AnswersFromTheMergedRanges) {
  auto s = validated(snapshotOf({{ep("203.0.113.7", 443), ep("203.0.113.7", 1000, "tcp", 2000),
                                  ep("203.0.113.7", 2001, "tcp", 2005), ep("203.0.113.7", 5000, "tcp", 6000),
                                  ep("2001:db8::5", 10000, "udp", 10100), ep("198.51.100.1", 65535, "udp")}}));
  struct Case {
    std::string destination;
    uint16_t port;
    uint8_t protocol;
    bool permitted;
  } cases[] = {
      {"203.0.113.7", 443, 6, true},     {"203.0.113.7", 442, 6, false},   {"203.0.113.7", 444, 6, false},
      {"203.0.113.7", 1000, 6, true},    {"203.0.113.7", 2005, 6, true},   {"203.0.113.7", 2006, 6, false},
      {"203.0.113.7", 4999, 6, false},   {"203.0.113.7", 5000, 6, true},   {"203.0.113.7", 6000, 6, true},
      {"203.0.113.7", 6001, 6, false},   {"203.0.113.7", 1, 6, false},     {"203.0.113.7", 443, 17, false},
      {"203.0.113.7", 443, 1, false},    {"203.0.113.8", 443, 6, false},   {"::ffff:203.0.113.7", 443, 6, true},
      {"2001:db8::5", 10050, 17, true},  {"2001:db8::5", 10101, 17, false}, {"2001:db8::5", 10050, 6, false},
      {"2001:db8::6", 10050, 17, false}, {"198.51.100.1", 65535, 17, true}, {"198.51.100.1", 65534, 17, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permits(&s, address(c.destination), c.port, c.protocol), c.permitted)
        << c.destination << " " << c.port << "/" << int(c.protocol);
  }
  EXPECT_FALSE(permits(nullptr, address("203.0.113.7"), 443, 6));
  std::vector<uint8_t> odd(5, 1);
  EXPECT_FALSE(permits(&s, odd, 443, 6));
}

// --- nft text -------------------------------------------------------------

TEST(NodeProtectionNft, WritesSetsAndRules) {
  auto s = validated(snapshotOf({{ep("203.0.113.7", 443), ep("2001:db8::5", 10000, "tcp", 10100),
                                  ep("203.0.113.7", 80), ep("::ffff:192.0.2.1", 53, "udp")}}));
  auto text = nftables(&s, 0x2a0000);
  EXPECT_EQ(text.sets,
            " set node4_tcp { type ipv4_addr . inet_service; flags interval; elements = { 203.0.113.7 . 443, "
            "203.0.113.7 . 80 }; }\n"
            " set node6_tcp { type ipv6_addr . inet_service; flags interval; elements = { 2001:db8::5 . 10000-10100 }; }\n"
            " set node4_udp { type ipv4_addr . inet_service; flags interval; elements = { 192.0.2.1 . 53 }; }\n"
            " set node6_udp { type ipv6_addr . inet_service; flags interval; }\n");
  EXPECT_EQ(text.rules,
            "  ct mark 0x2a0000 return\n"
            "  ip daddr . tcp dport @node4_tcp ct mark set 0x2a0000 return\n"
            "  ip6 daddr . tcp dport @node6_tcp ct mark set 0x2a0000 return\n"
            "  ip daddr . udp dport @node4_udp ct mark set 0x2a0000 return\n"
            "  ip6 daddr . udp dport @node6_udp ct mark set 0x2a0000 return\n");
}

TEST(NodeProtectionNft, DefinesEmptySetsAndKeepsRulesWithoutProtection) {
  auto text = nftables(nullptr, 0xABC);
  EXPECT_EQ(text.sets,
            " set node4_tcp { type ipv4_addr . inet_service; flags interval; }\n"
            " set node6_tcp { type ipv6_addr . inet_service; flags interval; }\n"
            " set node4_udp { type ipv4_addr . inet_service; flags interval; }\n"
            " set node6_udp { type ipv6_addr . inet_service; flags interval; }\n");
  EXPECT_EQ(text.rules.substr(0, 25), "  ct mark 0xabc return\n  ");
  EXPECT_EQ(std::count(text.rules.begin(), text.rules.end(), '\n'), 5);
}

TEST(NodeProtectionNft, UpdateFlushesEverySetAndRefillsTheNonEmptyOnes) {
  auto s = validated(snapshotOf({{ep("203.0.113.7", 443), ep("203.0.113.9", 443), ep("2001:db8::5", 53, "udp")}}));
  EXPECT_EQ(nftUpdate(&s, "velnor_app_1000"),
            "flush set inet velnor_app_1000 node4_tcp\n"
            "add element inet velnor_app_1000 node4_tcp { 203.0.113.7 . 443, 203.0.113.9 . 443 }\n"
            "flush set inet velnor_app_1000 node6_tcp\n"
            "flush set inet velnor_app_1000 node4_udp\n"
            "flush set inet velnor_app_1000 node6_udp\n"
            "add element inet velnor_app_1000 node6_udp { 2001:db8::5 . 53 }\n");
  EXPECT_EQ(nftUpdate(nullptr, "t"),
            "flush set inet t node4_tcp\nflush set inet t node6_tcp\nflush set inet t node4_udp\n"
            "flush set inet t node6_udp\n");
}

// --- Ordering of updates --------------------------------------------------

TEST(NodeProtectionOrdering, AcceptsByRuntimeRevisionAndSequence) {
  auto installed = validated(snapshotOf({{ep("192.0.2.1", 80)}}, 5));
  auto with = [](std::function<void(nodeProtectionSnapshot&)> change) {
    auto s = snapshotOf({{ep("192.0.2.1", 80)}}, 5);
    change(s);
    return validated(s);
  };
  struct Case {
    std::string name;
    const nodeProtectionSnapshot* installed;
    nodeProtectionSnapshot update;
    bool runtimeChangeAllowed;
    bool accepted;
  } cases[] = {
      {"nothing installed", nullptr, with([](auto&) {}), false, true},
      {"same update again", &installed, with([](auto&) {}), false, true},
      {"same sequence other endpoint", &installed, with([](auto& s) { s.nodes[0].endpoints[0].port = 81; }), true,
       false},
      {"same sequence other node id", &installed, with([](auto& s) { s.nodes[0].id = hex(7, 64); }), true, false},
      {"same sequence endpoint spelled differently", &installed,
       with([](auto& s) { s.nodes[0].endpoints[0].ip = "::ffff:192.0.2.1"; }), true, false},
      {"higher sequence", &installed, with([](auto& s) { s.sequence = 6; }), false, true},
      {"lower sequence", &installed, with([](auto& s) { s.sequence = 4; }), true, false},
      {"other revision", &installed, with([](auto& s) { s.revision = kRevision2; s.sequence = 6; }), true, false},
      {"other runtime while routing", &installed, with([](auto& s) { s.runtimeId = kRuntimeB; }), false, false},
      {"other runtime while paused", &installed,
       with([](auto& s) {
         s.runtimeId = kRuntimeB;
         s.revision = kRevision2;
         s.sequence = 1;
       }),
       true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(c.installed, c.update, c.runtimeChangeAllowed), c.accepted) << c.name;
  }
}

TEST(NodeProtectionOrdering, SkipsOnlyAnOlderSequenceOfTheInstalledRuntimeAndRevision) {
  auto installed = validated(snapshotOf({}, 5));
  EXPECT_TRUE(olderThanInstalled(&installed, snapshotOf({}, 4)));
  EXPECT_FALSE(olderThanInstalled(&installed, snapshotOf({}, 5)));
  EXPECT_FALSE(olderThanInstalled(&installed, snapshotOf({}, 6)));
  EXPECT_FALSE(olderThanInstalled(&installed, snapshotOf({}, 4, kRuntimeB)));
  EXPECT_FALSE(olderThanInstalled(&installed, snapshotOf({}, 4, kRuntimeA, kRevision2)));
  EXPECT_FALSE(olderThanInstalled(nullptr, snapshotOf({}, 4)));
}

// What the engine keeps of node protection, driven through the pure update
// decisions the way the engine drives them.
struct Holder {
  std::shared_ptr<const nodeProtectionSnapshot> installed;
  std::set<std::string> retired;
  bool active = false;
  bool paused = true;
  bool kernelFails = false;
  std::vector<std::string> scripts;

  std::string update(const nodeProtectionSnapshot* s) {
    auto copy = copyNodeProtection(s);
    if (!copy) return copy.error().text();
    auto plan = planNodeProtectionUpdate(*copy, installed.get(), retired, active, paused, "velnor_app_1000");
    if (!plan) return plan.error().text();
    if (!plan->nftScript.empty()) {
      scripts.push_back(plan->nftScript);
      if (kernelFails) return std::string(kTextNodeProtectionKernel);
    }
    if (!plan->retire.empty()) retired.insert(plan->retire);
    installed = plan->install;
    return "";
  }
  void stop() {
    if (installed) retired.insert(installed->runtimeId);
    installed.reset();
    active = false;
    paused = false;
  }
};

TEST(NodeProtectionOrdering, FollowsUpdatesThroughRoutingPauseAndStop) {
  const std::string stale = "节点保护更新已过期";
  auto a1 = snapshotOf({{ep("192.0.2.1", 443)}}, 1);
  auto a1Other = snapshotOf({{ep("192.0.2.2", 443)}}, 1);
  auto a2 = snapshotOf({{ep("192.0.2.1", 443), ep("192.0.2.1", 444)}}, 2);
  auto a3Rev2 = snapshotOf({{ep("192.0.2.1", 443)}}, 3, kRuntimeA, kRevision2);
  auto b1 = snapshotOf({{ep("198.51.100.1", 53, "udp")}}, 1, kRuntimeB, kRevision2);
  auto b9 = snapshotOf({}, 9, kRuntimeB, kRevision2);
  auto a7 = snapshotOf({}, 7);
  auto c1 = snapshotOf({}, 1, kRuntimeC);
  auto bad = snapshotOf({{ep("0.0.0.0", 1)}}, 8);

  Holder h;
  enum Step { Update, Activate, Pause, Stop };
  struct Case {
    std::string name;
    Step step;
    const nodeProtectionSnapshot* snapshot;
    std::string error;
    std::string runtimeAfter;  // empty: none installed
    uint64_t sequenceAfter;
    size_t scriptsAfter;
  } steps[] = {
      {"first update while idle", Update, &a1, "", kRuntimeA, 1, 0},
      {"same update twice", Update, &a1, "", kRuntimeA, 1, 0},
      {"same sequence other nodes", Update, &a1Other, stale, kRuntimeA, 1, 0},
      {"missing", Update, nullptr, "节点保护信息缺失", kRuntimeA, 1, 0},
      {"invalid", Update, &bad, "节点保护端点无效", kRuntimeA, 1, 0},
      {"start routing", Activate, nullptr, "", kRuntimeA, 1, 0},
      {"same update while routing rewrites the sets", Update, &a1, "", kRuntimeA, 1, 1},
      {"newer sequence while routing", Update, &a2, "", kRuntimeA, 2, 2},
      {"older sequence", Update, &a1, stale, kRuntimeA, 2, 2},
      {"other revision of the runtime", Update, &a3Rev2, stale, kRuntimeA, 2, 2},
      {"new runtime while routing", Update, &b1, stale, kRuntimeA, 2, 2},
      {"pause", Pause, nullptr, "", kRuntimeA, 2, 2},
      {"new runtime while paused", Update, &b1, "", kRuntimeB, 1, 3},
      {"replaced runtime is retired", Update, &a7, stale, kRuntimeB, 1, 3},
      {"stop", Stop, nullptr, "", "", 0, 3},
      {"runtime in force at stop is retired", Update, &b9, stale, "", 0, 3},
      {"a fresh runtime after stop", Update, &c1, "", kRuntimeC, 1, 3},
  };
  for (const auto& c : steps) {
    auto before = h.installed;
    std::string error;
    switch (c.step) {
      case Update: error = h.update(c.snapshot); break;
      case Activate: h.active = true; h.paused = false; break;
      case Pause: h.paused = true; break;
      case Stop: h.stop(); break;
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(h.installed ? h.installed->runtimeId : "", c.runtimeAfter) << c.name;
    EXPECT_EQ(h.installed ? h.installed->sequence : 0, c.sequenceAfter) << c.name;
    EXPECT_EQ(h.scripts.size(), c.scriptsAfter) << c.name;
    // A refusal leaves the very record in force that was there before.
    if (!error.empty()) {
      EXPECT_EQ(h.installed, before) << c.name;
    }
  }
  // The second update while routing flushed and refilled the sets.
  EXPECT_EQ(h.scripts[1],
            "flush set inet velnor_app_1000 node4_tcp\n"
            "add element inet velnor_app_1000 node4_tcp { 192.0.2.1 . 443-444 }\n"
            "flush set inet velnor_app_1000 node6_tcp\n"
            "flush set inet velnor_app_1000 node4_udp\n"
            "flush set inet velnor_app_1000 node6_udp\n");
}

TEST(NodeProtectionOrdering, AFailedKernelUpdateKeepsTheInstalledRecordAndRetiresNothing) {
  Holder h;
  auto a1 = snapshotOf({{ep("192.0.2.1", 443)}}, 1);
  ASSERT_EQ(h.update(&a1), "");
  h.active = true;
  auto b1 = snapshotOf({}, 1, kRuntimeB);
  h.kernelFails = true;
  h.paused = true;
  auto before = h.installed;
  EXPECT_EQ(h.update(&b1), "节点保护内核更新失败");
  EXPECT_EQ(h.installed, before);
  EXPECT_TRUE(h.retired.empty());
}

TEST(NodeProtectionCopy, IsValidatedAndIndependentOfTheIncomingRecord) {
  auto incoming = snapshotOf({{ep("::ffff:192.0.2.1", 80), ep("192.0.2.1", 81)}}, 3);
  auto copy = copyNodeProtection(&incoming);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->endpointRanges(), 1u);
  EXPECT_EQ((*copy)->toJson(), incoming.toJson());
  incoming.nodes[0].endpoints[0].port = 9;
  EXPECT_EQ((*copy)->nodes[0].endpoints[0].port, 80);
  EXPECT_TRUE(incoming.ranges.empty());
}

TEST(NodeProtectionJson, DecodesStrictly) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"runtime_id":"a","revision":"b","sequence":1,"nodes":[{"node_id":"c","endpoints":[{"ip":"1.1.1.1","port":1,"protocol":"tcp","port_end":2}]}]})",
       true},
      {R"({"sequence":9223372036854775808})", true},
      {R"({"sequence":-1})", false},
      {R"({"nodes":[{"node_id":"c","endpoints":[{"ip":"1.1.1.1","port":70000}]}]})", false},
      {R"({"nodes":[{"node_id":"c","endpoints":[{"ip":"1.1.1.1","zone":"eth0"}]}]})", false},
      {R"({"nodes":[{"id":"c"}]})", false},
      {R"({"runtime":"a"})", false},
      {R"({"nodes":{}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeStrict<nodeProtectionSnapshot>(c.text).ok(), c.accepted) << c.text;
  }
  auto r = decodeStrict<nodeProtectionSnapshot>(cases[0].text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->toJson(), Json::parse(cases[0].text));
}

}  // namespace
}  // namespace velnor
