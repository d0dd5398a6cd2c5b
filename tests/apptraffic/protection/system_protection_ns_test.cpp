// The protection sets and rule lines in the real kernel: they load inside a
// route chain like the capture table's, and the update script replaces the
// four sets' contents in one nft run.
#include "apptraffic/protection/system_protection.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apptraffic/base/tool_runner_linux.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using netaddr::Address;
using netaddr::Prefix;

// The loaded table, the set listings and the update script all have to use this same name, or the
// update would not reach the sets loaded before.
constexpr const char* kTable = "velnor_app_4100";

// Throws instead of asserting because it is used inside helpers that return values; the exception
// ends the running test.
std::string nft() {
  auto path = trustedTool("nft");
  if (!path) throw std::runtime_error(path.error().text());
  return *path;
}

// The generated rules sit in the chain ahead of a final counter rule, and the sets stand before
// the chain that refers to them. A null record is allowed.
std::string table(const systemProtection* record) {
  auto text = nftables(record);
  return std::string("table inet ") + kTable + " {\n" + text.sets +
         " chain output {\n  type route hook output priority mangle; policy accept;\n" + text.rules +
         "  meta l4proto { tcp, udp } counter\n }\n}\n";
}

// The kernel's elements of one set, as prefix or address texts.
std::set<std::string> kernelElements(const std::string& set) {
  // A single address arrives as a plain string, a network as a prefix object and other spans as a
  // range, written "first-last". An empty set may have no elem key, which the default array
  // covers. The sorted result makes the kernel's order irrelevant.
  auto out = commandTimeout(3s, nft(), "", {"-j", "list", "set", "inet", kTable, set});
  if (!out) throw std::runtime_error(out.error().text());
  std::set<std::string> elements;
  const auto listing = nlohmann::json::parse(*out);
  for (const auto& item : listing["nftables"]) {
    if (!item.contains("set")) continue;
    for (const auto& e : item["set"].value("elem", nlohmann::json::array())) {
      if (e.is_string()) {
        elements.insert(e.get<std::string>());
      } else if (e.contains("prefix")) {
        elements.insert(e["prefix"]["addr"].get<std::string>() + "/" + std::to_string(e["prefix"]["len"].get<int>()));
      } else if (e.contains("range")) {
        elements.insert(e["range"][0].get<std::string>() + "-" + e["range"][1].get<std::string>());
      }
    }
  }
  return elements;
}

// The texts must parse, as the results are dereferenced unchecked. The record is normalized before
// it is used.
systemProtection record(std::initializer_list<const char*> networks, std::initializer_list<const char*> dns) {
  systemProtection p;
  for (const char* n : networks) p.Networks.push_back(*Prefix::parse(n));
  for (const char* a : dns) p.DNS.push_back(*Address::parse(a));
  EXPECT_TRUE(p.normalize());
  return p;
}

TEST(SystemProtectionKernel, LoadsTheSetsAndRulesAndReplacesTheSetsInOneRun) {
  const std::string tool = nft();
  // A mesh network with its own host routes inside, as discovery finds them:
  // the sets merge what overlaps.
  auto first = record({"192.168.1.0/24", "100.64.0.0/10", "100.64.1.5/32", "100.127.255.255/32", "fe80::/64",
                       "fd7a:115c::/48"},
                      {"192.168.1.1", "fe80::1%eth0", "1.1.1.1"});
  auto loaded = commandTimeout(3s, tool, table(&first), {"-f", "-"});
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(kernelElements("system_lan4"), (std::set<std::string>{"100.64.0.0/10", "192.168.1.0/24"}));
  EXPECT_EQ(kernelElements("system_lan6"), (std::set<std::string>{"fd7a:115c::/48", "fe80::/64"}));
  EXPECT_EQ(kernelElements("system_dns4"), (std::set<std::string>{"1.1.1.1", "192.168.1.1"}));
  // The zone is not part of the element: fe80::1%eth0 is stored as fe80::1.
  EXPECT_EQ(kernelElements("system_dns6"), (std::set<std::string>{"fe80::1"}));

  auto second = record({"10.0.0.0/8", "10.20.0.0/16", "172.16.0.0/12"}, {"9.9.9.9"});
  auto updated = commandTimeout(1s, tool, nftUpdate(&second, kTable), {"-f", "-"});
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(kernelElements("system_lan4"), (std::set<std::string>{"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_TRUE(kernelElements("system_lan6").empty());
  EXPECT_EQ(kernelElements("system_dns4"), (std::set<std::string>{"9.9.9.9"}));
  EXPECT_TRUE(kernelElements("system_dns6").empty());

  // A null record empties the sets but keeps them: listing a set that no longer existed would fail
  // and throw.
  auto emptied = commandTimeout(1s, tool, nftUpdate(nullptr, kTable), {"-f", "-"});
  ASSERT_TRUE(emptied) << emptied.error().text();
  for (auto name : kSystemProtectionSets) EXPECT_TRUE(kernelElements(std::string(name)).empty()) << name;
}

TEST(SystemProtectionKernel, LoadsATableWithoutARecord) {
  // The -c option makes nft check the script without applying it, so no table is left behind.
  auto loaded = commandTimeout(3s, nft(), table(nullptr), {"-c", "-f", "-"});
  EXPECT_TRUE(loaded) << loaded.error().text();
}

}  // namespace
}  // namespace velnor
