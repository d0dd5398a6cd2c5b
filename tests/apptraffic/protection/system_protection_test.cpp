/*
 * Pins down the exact behaviour of address and prefix parsing and of the protection record built
 * on them. Text becomes Prefix and Address values, these fill a systemProtection, and normalize()
 * masks, filters, sorts and limits them. The resulting record is then either queried through
 * permits() or rendered as nftables text, from which fingerprint() derives its change key. Most
 * expectations compare whole strings, so a change in ordering or spacing fails here even when the
 * meaning stays the same.
 */
#include "apptraffic/protection/system_protection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace velnor {
namespace {

using netaddr::Address;
using netaddr::Prefix;

// A parse failure is recorded without ending the test, and the caller gets a default Prefix.
// normalize() refuses such a value, so a mistyped literal shows up as a failure and not as a
// crash.
Prefix net(std::string_view text) {
  auto p = Prefix::parse(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : Prefix();
}

Address addr(std::string_view text) {
  auto a = Address::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Address();
}

std::vector<std::string> texts(const std::vector<Prefix>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) out.push_back(n.text());
  return out;
}

std::vector<std::string> texts(const std::vector<Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.text());
  return out;
}

TEST(NetAddress, ParsesAndPrintsCanonically) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:0DB8::0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero word stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:8.8.8.8", "::ffff:8.8.8.8"},
      {"::ffff:0808:0808", "::ffff:8.8.8.8"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& [in, out] : cases) {
    auto a = Address::parse(in);
    // Has to be fatal, because the next line dereferences the result.
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->text(), out) << in;
  }
  // Rejected forms include a leading zero, a missing or oversized octet, a zone on an IPv4
  // address, an empty zone, a second "::", a trailing space and brackets.
  for (const char* bad : {"", "01.2.3.4", "1.2.3", "1.2.3.4%eth0", "fe80::1%", "fe80::1::2", "default", "1.2.3.4 ",
                          "256.1.1.1", "[::1]"}) {
    EXPECT_FALSE(Address::parse(bad)) << bad;
  }
}

TEST(NetAddress, ParsesPrefixesStrictly) {
  EXPECT_EQ(net("10.1.2.3/8").text(), "10.1.2.3/8");
  EXPECT_EQ(net("10.1.2.3/8").masked().text(), "10.0.0.0/8");
  EXPECT_EQ(net("fe80::1234/10").masked().text(), "fe80::/10");
  EXPECT_EQ(net("192.168.1.7/23").masked().text(), "192.168.0.0/23");
  EXPECT_EQ(net("0.0.0.0/0").bits(), 0);
  // The length must be plain decimal digits without sign or leading zero and must fit the family,
  // so 33 fails for IPv4 and 129 for IPv6. A bare address is not taken as a full-length prefix.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/08", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
                          "fe80::1%eth0/64", "default", "10.0.0.0/", "/8"}) {
    EXPECT_FALSE(Prefix::parse(bad)) << bad;
  }
}

TEST(NetAddress, ContainsOnlySameFamilyAddresses) {
  Prefix lan = net("192.168.1.0/24");
  EXPECT_TRUE(lan.contains(addr("192.168.1.255")));
  EXPECT_FALSE(lan.contains(addr("192.168.2.1")));
  // An IPv4-mapped IPv6 address counts as IPv6 here, even though its last four bytes lie inside
  // the network.
  EXPECT_FALSE(lan.contains(addr("::ffff:192.168.1.5")));
  // The first ten bits of febf are the same as those of fe80, so this is still inside the /10. The
  // next check shows that a zone alone is enough to rule an address out.
  EXPECT_TRUE(net("fe80::/10").contains(addr("febf::1")));
  EXPECT_FALSE(net("fe80::/10").contains(addr("fe80::1%eth0")));
  EXPECT_FALSE(lan.contains(Address()));
}

TEST(SystemProtectionNormalize, MasksDeduplicatesAndSortsNetworksByText) {
  systemProtection p;
  for (const char* n : {"192.168.1.7/24", "192.168.1.0/24", "9.0.0.0/8", "100.64.3.1/10", "10.9.9.9/8",
                        "fe80::5/64", "2001:db8::/32"})
    p.Networks.push_back(net(n));
  ASSERT_TRUE(p.normalize());
  EXPECT_EQ(texts(p.Networks), (std::vector<std::string>{"10.0.0.0/8", "100.64.0.0/10", "192.168.1.0/24",
                                                         "2001:db8::/32", "9.0.0.0/8", "fe80::/64"}));
}

TEST(SystemProtectionNormalize, RefusesDefaultAndInvalidNetworks) {
  for (auto bad : {net("0.0.0.0/0"), net("::/0"), Prefix(), Prefix(addr("fe80::1%eth0"), 64),
                   Prefix(addr("10.0.0.1"), 40)}) {
    systemProtection p;
    // The valid first entry shows that one bad network refuses the whole record instead of being
    // dropped from it.
    p.Networks = {net("192.168.1.0/24"), bad};
    auto r = p.normalize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTextProtectionBadNetwork);
  }
}

TEST(SystemProtectionNormalize, KeepsOnlyUsableResolversInAddressOrder) {
  systemProtection p;
  for (const char* a : {"::ffff:8.8.8.8", "8.8.8.8", "0.0.0.0", "ff02::fb", "::", "::ffff:0.0.0.0",
                        "::ffff:224.0.0.251", "224.0.0.251"})
    p.DNS.push_back(addr(a));
  p.DNS.push_back(Address());
  ASSERT_TRUE(p.normalize());
  EXPECT_EQ(texts(p.DNS), (std::vector<std::string>{"8.8.8.8"}));

  p.DNS.clear();
  for (const char* a : {"fe80::1%eth0", "10.0.0.1", "2001:db8::1", "9.9.9.9", "fe80::1%wlan0", "192.168.1.1"})
    p.DNS.push_back(addr(a));
  ASSERT_TRUE(p.normalize());
  EXPECT_EQ(texts(p.DNS),
            (std::vector<std::string>{"9.9.9.9", "10.0.0.1", "192.168.1.1", "2001:db8::1", "fe80::1"}));
}

TEST(SystemProtectionNormalize, EnforcesTheLimitsExactly) {
  struct Case {
    size_t networks, dns, programs;
    bool ok;
  };
  // The first row sits on all three limits at once; each later row exceeds one limit by one with
  // the others at zero, so no other limit can explain the refusal.
  const Case cases[] = {
      {512, 64, 16, true}, {513, 0, 0, false}, {0, 65, 0, false}, {0, 0, 17, false},
  };
  for (const auto& c : cases) {
    systemProtection p;
    for (size_t i = 0; i < c.networks; ++i)
      p.Networks.push_back(Prefix(Address::v4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0}), 24));
    for (size_t i = 0; i < c.dns; ++i) p.DNS.push_back(Address::v4({192, 0, 2, static_cast<uint8_t>(i + 1)}));
    for (size_t i = 0; i < c.programs; ++i) p.Programs["/usr/bin/p" + std::to_string(i)] = true;
    auto r = p.normalize();
    EXPECT_EQ(r.ok(), c.ok) << c.networks << " " << c.dns << " " << c.programs;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), kTextProtectionTooLarge);
    }
  }
}

TEST(SystemProtectionPermits, ProtectsFixedPortsAlwaysAndNetworksOfTheRecord) {
  systemProtection p;
  p.Networks = {net("192.168.1.0/24"), net("fd00::/8")};
  ASSERT_TRUE(p.normalize());
  struct Case {
    const systemProtection* record;
    const char* destination;
    uint8_t protocol;
    uint16_t sport, dport;
    bool protectedFlow;
  };
  // Protocols are IP numbers: 6 is TCP, 17 UDP, 1 ICMP and 47 GRE. Port rules apply without a
  // record but depend on the protocol, so source port 22 counts for TCP and not for UDP. A network
  // match ignores protocol and ports, as the GRE row shows.
  const Case cases[] = {
      {nullptr, "1.1.1.1", 17, 40000, 53, true},
      {nullptr, "1.1.1.1", 6, 40000, 53, true},
      {nullptr, "1.1.1.1", 1, 0, 53, false},
      {nullptr, "203.0.113.9", 6, 3389, 50000, true},
      {nullptr, "203.0.113.9", 6, 22, 50000, true},
      {nullptr, "203.0.113.9", 6, 5900, 50000, true},
      {nullptr, "203.0.113.9", 17, 22, 50000, false},
      {nullptr, "203.0.113.9", 17, 3389, 50000, true},
      {nullptr, "192.168.1.5", 6, 40000, 443, false},
      {&p, "192.168.1.5", 6, 40000, 443, true},
      {&p, "192.168.1.5", 47, 0, 0, true},
      {&p, "192.168.2.5", 6, 40000, 443, false},
      {&p, "fd12::1", 17, 40000, 443, true},
      {&p, "::ffff:192.168.1.5", 6, 40000, 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permits(c.record, addr(c.destination), c.protocol, c.sport, c.dport), c.protectedFlow)
        << c.destination << " proto " << int(c.protocol) << " " << c.sport << "->" << c.dport;
  }
  // The overload for raw address bytes must reach the same answer as the Address one; four bytes
  // mean IPv4.
  const uint8_t raw4[] = {192, 168, 1, 9};
  EXPECT_TRUE(permits(&p, std::span<const uint8_t>(raw4), 6, 40000, 443));
}

// Addresses around every network's edges.
std::vector<Address> edgeProbes(const std::vector<Prefix>& networks) {
  std::vector<Address> probes;
  for (const auto& n : networks) {
    // Starts from the masked address so that host bits left in the prefix cannot shift the lower
    // edge.
    auto first = n.masked().address().bytes();
    auto last = first;
    int width = n.address().bitLen() / 8;
    for (int i = 0; i < width; ++i)
      last[static_cast<size_t>(i)] |= static_cast<uint8_t>(0xff >> std::clamp(n.bits() - i * 8, 0, 8));
    auto step = [width](std::array<uint8_t, 16> b, int delta) {
      for (int i = width - 1; i >= 0; --i) {
        auto& byte = b[static_cast<size_t>(i)];
        bool carry = delta > 0 ? byte == 0xff : byte == 0;
        byte = static_cast<uint8_t>(byte + delta);
        if (!carry) break;
      }
      return b;
    };
    // The two outer probes may still fall in a neighbouring network, so no fixed answer is
    // attached to them; the caller compares two lookups instead.
    for (const auto& b : {first, last, step(first, -1), step(last, 1)}) {
      probes.push_back(width == 4 ? Address::v4({b[0], b[1], b[2], b[3]}) : Address::v6(b));
    }
  }
  return probes;
}

TEST(SystemProtectionPermits, RangeLookupAgreesWithTheNetworkList) {
  systemProtection p;
  for (const char* n : {"10.0.0.0/8", "10.20.0.0/16", "11.0.0.0/8", "192.168.1.0/24", "192.168.3.0/24",
                        "0.0.0.0/1", "255.255.255.255/32", "1.2.3.4/32", "fe80::/10", "fe80::/64", "fd00::/8",
                        "fc00::/8", "::1/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00/120", "2001:db8::/32"})
    p.Networks.push_back(net(n));
  ASSERT_TRUE(p.normalize());
  // Without built ranges both sides of the comparison below would take the same path and agree
  // trivially.
  ASSERT_TRUE(p.ranges.built);
  systemProtection plain = p;
  // The copy keeps its Networks but loses the index, so permits() has to answer from the list.
  plain.ranges = {};
  auto probes = edgeProbes(p.Networks);
  probes.push_back(addr("fe80::1%eth0"));
  probes.push_back(addr("::ffff:10.0.0.1"));
  probes.push_back(Address());
  int inside = 0;
  for (const auto& a : probes) {
    // TCP from 40000 to 443 matches no fixed port rule, which leaves the networks alone to decide.
    bool indexed = permits(&p, a, 6, 40000, 443);
    EXPECT_EQ(indexed, permits(&plain, a, 6, 40000, 443)) << a.text();
    inside += indexed;
  }
  // Guards against a comparison that holds only because both lookups give one constant answer.
  EXPECT_GT(inside, 0);
  EXPECT_LT(inside, static_cast<int>(probes.size()));
}

TEST(SystemProtectionNft, RendersEmptySetsAndTheFixedRulesWithoutARecord) {
  const std::string rules =
      "  meta l4proto { tcp, udp } th dport 53 return\n"
      "  tcp sport { 22, 3389, 5900 } return\n"
      "  udp sport 3389 return\n"
      "  ip daddr @system_lan4 return\n"
      "  ip6 daddr @system_lan6 return\n"
      "  meta l4proto { tcp, udp } th dport 53 ip daddr @system_dns4 return\n"
      "  meta l4proto { tcp, udp } th dport 53 ip6 daddr @system_dns6 return\n";
  // A null record and an empty one must render alike: the sets are still declared, since the rules
  // refer to them by name.
  systemProtection empty;
  const systemProtection* records[] = {nullptr, &empty};
  for (const systemProtection* record : records) {
    auto nft = nftables(record);
    EXPECT_EQ(nft.sets,
              " set system_lan4 { type ipv4_addr; flags interval; auto-merge; }\n"
              " set system_lan6 { type ipv6_addr; flags interval; auto-merge; }\n"
              " set system_dns4 { type ipv4_addr; flags interval; auto-merge; }\n"
              " set system_dns6 { type ipv6_addr; flags interval; auto-merge; }\n");
    EXPECT_EQ(nft.rules, rules);
    // Each set is flushed even when nothing follows, so that elements from an earlier record do
    // not stay behind.
    EXPECT_EQ(nftUpdate(record, "velnor_app_1000"),
              "flush set inet velnor_app_1000 system_lan4\n"
              "flush set inet velnor_app_1000 system_lan6\n"
              "flush set inet velnor_app_1000 system_dns4\n"
              "flush set inet velnor_app_1000 system_dns6\n");
    auto values = nftValues(record);
    ASSERT_EQ(values.size(), 4u);
    for (const auto& [name, elements] : values) EXPECT_TRUE(elements.empty()) << name;
  }
  // Null has an empty fingerprint even though nftables(nullptr) still renders set declarations.
  EXPECT_EQ(fingerprint(nullptr), "");
}

TEST(SystemProtectionNft, RendersElementsInRecordOrder) {
  systemProtection p;
  p.Networks = {net("192.168.1.0/24"), net("10.0.0.0/8"), net("fe80::/64")};
  p.DNS = {addr("192.168.1.1"), addr("fe80::1%eth0"), addr("1.1.1.1")};
  // Normalizing fixes the order first; rendering then splits by family and keeps that order within
  // each set.
  ASSERT_TRUE(p.normalize());
  auto nft = nftables(&p);
  EXPECT_EQ(nft.sets,
            " set system_lan4 { type ipv4_addr; flags interval; auto-merge; elements = { 10.0.0.0/8, 192.168.1.0/24 }; }\n"
            " set system_lan6 { type ipv6_addr; flags interval; auto-merge; elements = { fe80::/64 }; }\n"
            " set system_dns4 { type ipv4_addr; flags interval; auto-merge; elements = { 1.1.1.1, 192.168.1.1 }; }\n"
            " set system_dns6 { type ipv6_addr; flags interval; auto-merge; elements = { fe80::1 }; }\n");
  // The flush precedes the add for each set, so an update replaces the contents instead of
  // extending them.
  EXPECT_EQ(nftUpdate(&p, "velnor_app_1000"),
            "flush set inet velnor_app_1000 system_lan4\n"
            "add element inet velnor_app_1000 system_lan4 { 10.0.0.0/8, 192.168.1.0/24 }\n"
            "flush set inet velnor_app_1000 system_lan6\n"
            "add element inet velnor_app_1000 system_lan6 { fe80::/64 }\n"
            "flush set inet velnor_app_1000 system_dns4\n"
            "add element inet velnor_app_1000 system_dns4 { 1.1.1.1, 192.168.1.1 }\n"
            "flush set inet velnor_app_1000 system_dns6\n"
            "add element inet velnor_app_1000 system_dns6 { fe80::1 }\n");

  systemProtection single;
  single.Networks = {net("192.168.1.0/24")};
  // Cuts at the first newline to look at the IPv4 network set alone; a single element is written
  // without a comma.
  EXPECT_EQ(nftables(&single).sets.substr(0, nftables(&single).sets.find('\n')),
            " set system_lan4 { type ipv4_addr; flags interval; auto-merge; elements = { 192.168.1.0/24 }; }");
}

TEST(SystemProtectionFingerprint, ChangesWithSetsAndProgramPathsOnly) {
  systemProtection a;
  a.Networks = {net("192.168.1.0/24")};
  a.Programs = {{"/usr/bin/syncthing", true}, {"/opt/rustdesk/rustdesk", true}};
  systemProtection b = a;
  // Only the value behind the path changes, and the fingerprint must not react to it.
  b.Programs["/usr/bin/syncthing"] = false;
  EXPECT_EQ(fingerprint(&a), fingerprint(&b));
  // The paths follow the set text in sorted order, joined by newlines with none at the end,
  // although they were inserted in the opposite order.
  EXPECT_EQ(fingerprint(&a), nftables(&a).sets + "/opt/rustdesk/rustdesk\n/usr/bin/syncthing");

  systemProtection c = a;
  c.Programs.erase("/opt/rustdesk/rustdesk");
  EXPECT_NE(fingerprint(&a), fingerprint(&c));
  systemProtection d = a;
  d.DNS = {addr("1.1.1.1")};
  EXPECT_NE(fingerprint(&a), fingerprint(&d));
  EXPECT_NE(fingerprint(&a), fingerprint(nullptr));
}

TEST(SystemProtectionPrivate, CountsPrefixesInsideAndAtLeastAsLongAsARange) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0/8", true},       {"10.20.0.0/16", true},   {"10.0.0.0/7", false},
      {"172.16.0.0/12", true},    {"172.32.0.0/16", false}, {"192.168.1.0/24", true},
      {"100.64.0.0/10", true},    {"100.64.1.5/32", true},  {"100.128.0.0/10", false},
      {"8.8.8.0/24", false},      {"fd7a::/48", true},      {"fc00::/6", false},
      {"fe80::/10", true},        {"fe80::/64", true},      {"2001:db8::/32", false},
      {"::ffff:10.0.0.0/104", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(protectedPrivatePrefix(net(text)), expected) << text;
  EXPECT_FALSE(protectedPrivatePrefix(Prefix()));
}

TEST(SystemProtectionReason, MapsErrorTextsToReasonWords) {
  // The last row matches two reasons; the unconfirmed capture removal wins over the discovery
  // failure that precedes it in the text. The preflight row carries a variable detail after its
  // fixed beginning.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"capture removal could not be confirmed", "capture_release_failed"},
      {"system protection heartbeat expired; application routing stopped", "health_timeout"},
      {"system protection lease update failed; application routing stopped", "health_timeout"},
      {"system protection identity unavailable; application routing stopped", "identity_unavailable"},
      {"system protection discovery failed; application routing stopped", "discovery_failed"},
      {"system protection preflight: 无法读取系统 DNS", "discovery_failed"},
      {"system protection network update failed; application routing stopped", "update_failed"},
      {"TCP relay listener failed; application routing stopped", "capture_failed"},
      {"system protection discovery failed; application routing stopped; capture removal could not be confirmed",
       "capture_release_failed"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(protectionFailureReason(text), word) << text;
}

}  // namespace
}  // namespace velnor
