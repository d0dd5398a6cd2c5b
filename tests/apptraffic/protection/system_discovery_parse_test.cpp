/*
 * Feeds literal command output and file contents to the discovery parsers and compares what comes
 * back as text. Each test hands a string to one parser and checks either the exact value or the
 * exact failure text, so a changed message breaks a test just as a changed result does. The
 * parsers answer bad input in two ways: an item that merely does not apply is skipped, while input
 * that cannot be understood or verified refuses the whole result. The tables of cases pin down
 * where that border runs for each format.
 */
#include "apptraffic/protection/system_discovery_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor {
namespace {

// Works for any element type with a text() method. The order of the items is kept, so comparisons
// against a literal list check the order of results too.
template <class T>
std::vector<std::string> texts(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text());
  return out;
}

using Strings = std::vector<std::string>;

TEST(MeshRoutes, KeepsPrivateDestinationsOfTheMeshInterfaceOnly) {
  const std::map<std::string, bool> included = {{"tervanet0", true}, {"eth0", false}};
  const std::string output = R"([
    {"dst":"10.20.5.5/16","dev":"tervanet0","table":"52","protocol":"static","flags":[]},
    {"dst":"default","dev":"tervanet0","table":"52"},
    {"dst":"8.8.8.0/24","dev":"tervanet0"},
    {"dst":"10.30.0.0/16","dev":"eth0"},
    {"dst":"10.40.0.0/16","dev":"docker0"},
    {"type":"local","dst":"100.64.1.5","dev":"tervanet0","table":"local"},
    {"DST":"fd7a:115c:a1e0::/48","Dev":"tervanet0"},
    {"dst":"fe80::1%tervanet0","dev":"tervanet0"},
    {"dst":"203.0.113.7","dev":"tervanet0"},
    {"dev":"tervanet0"},
    {"dst":"172.16.0.0/12","dev":null},
    {"dst":"192.168.0.0/15","dev":"tervanet0"}
  ])";
  auto networks = meshRouteNetworks(output, included);
  ASSERT_TRUE(networks) << networks.error().text();
  EXPECT_EQ(texts(*networks), (Strings{"10.20.0.0/16", "100.64.1.5/32", "fd7a:115c:a1e0::/48", "fe80::1/128"}));

  // With no interface included the answer is success with an empty list, not a failure. An empty
  // array gives the same.
  auto none = meshRouteNetworks(output, {{"eth0", false}, {"tervanet0", false}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = meshRouteNetworks("[]\n", included);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(MeshRoutes, RefusesAnythingButAnArrayOfRouteObjects) {
  // One malformed element or stray text refuses the whole output. The border to the test above is
  // the type: a missing dst or a null dev only skips that route, whereas a number as dst or an
  // array as dev is an error.
  for (const char* bad : {"", "null", "{}", "[1]", "[null]", "[[]]", R"([{"dst":5,"dev":"tervanet0"}])",
                          R"([{"dst":"10.0.0.0/8","dev":["tervanet0"]}])", "[] []",
                          "Warning: something\n[]", R"([{"dst":"10.0.0.0/8")"}) {
    auto r = meshRouteNetworks(bad, {{"tervanet0", true}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kTextBadMeshRoutes) << bad;
  }
}

// Unlike meshRouteNetworks, this listing drops no route. A destination that is no full prefix,
// such as "default" or the shortened "0/8", leaves the optional empty, and a multipath route has
// an empty dev because the devices under nexthops are not read.
TEST(IpRouteListing, ReadsEachRoutesDestinationAndDevice) {
  auto routes = ipRouteListing(R"([
    {"dst":"10.20.0.0/16","dev":"tervanet0"},
    {"dst":"default","dev":"eth0"},
    {"type":"local","dst":"100.64.1.5","dev":"tervanet0"},
    {"dst":"fe80::1%eth0","dev":"eth0"},
    {"dst":"10.50.0.0/16","nexthops":[{"dev":"eth0"}]},
    {"dst":"0/8"}
  ])");
  ASSERT_TRUE(routes) << routes.error().text();
  Strings read;
  // An absent destination prints as "none" and an absent device leaves a trailing space, so one
  // string comparison covers both fields.
  for (const DiscoveredRoute& route : *routes)
    read.push_back((route.destination ? route.destination->text() : std::string("none")) + " " + route.dev);
  EXPECT_EQ(read, (Strings{"10.20.0.0/16 tervanet0", "none eth0", "100.64.1.5/32 tervanet0", "fe80::1/128 eth0",
                           "10.50.0.0/16 ", "none "}));
}

// The second argument holds link indexes. Global addresses count as soon as it is not empty, even
// if no line matches: index 5 still yields 8.8.8.8. The "Linked 3" line and the Link 3 line
// without a colon add nothing although 3 is included, and the server with a "#name" suffix is left
// out. Zones stay on the addresses here, unlike in the route networks.
TEST(ResolvectlLines, CountsIncludedLinksAndGlobalLinesOnceAnInterfaceIsIncluded) {
  const std::string output =
      "Global: 1.1.1.1 1.0.0.1#cloudflare-dns.com\n"
      "Link 2 (lo):\n"
      "Link 3 (eth0): 192.168.1.1 fe80::1%eth0\n"
      "Link 7 (wlan0): 10.0.0.1\n"
      "Link x (odd): 10.9.9.9\n"
      "Link 0 (zero): 10.8.8.8\n"
      "Linked 3 (eth0): 10.7.7.7\n"
      "Fallback DNS: 9.9.9.9\n"
      "Link 3 (eth0) 10.6.6.6\n";
  EXPECT_EQ(texts(resolvectlAddresses(output, {3})),
            (Strings{"1.1.1.1", "192.168.1.1", "fe80::1%eth0"}));
  EXPECT_EQ(texts(resolvectlAddresses(output, {3, 7})),
            (Strings{"1.1.1.1", "192.168.1.1", "fe80::1%eth0", "10.0.0.1"}));
  EXPECT_TRUE(resolvectlAddresses(output, {}).empty());
  EXPECT_EQ(texts(resolvectlAddresses("Global: 8.8.8.8\n", {5})), (Strings{"8.8.8.8"}));
}

// Space and tab both separate the keyword from the address, and a trailing comment is cut off. A
// commented-out line and a nameserver line without an address are skipped, so the loopback address
// in the first line does no harm.
TEST(ResolvConf, ReadsNameserverLines) {
  auto ok = resolvConfNameservers(
      "# nameserver 127.0.0.53\n"
      "search example.org\n"
      "nameserver 192.168.1.1\n"
      "nameserver\tfe80::1%eth0  # comment\n"
      "nameserver\n"
      "options edns0\n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(texts(*ok), (Strings{"192.168.1.1", "fe80::1%eth0"}));

  const std::pair<const char*, std::string_view> failures[] = {
      {"nameserver 127.0.0.53\n", kTextLocalResolver},
      {"nameserver ::1\n", kTextLocalResolver},
      {"nameserver 8.8.8.8\nnameserver dns.example\n", kTextBadNameserver},
      {"nameserver 1.2.3\n", kTextBadNameserver},
  };
  for (const auto& [content, text] : failures) {
    auto r = resolvConfNameservers(content);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().text(), text) << content;
  }
}

// An escaped byte becomes a backslash, an x and two lower-case hex digits, so "-" (0x2d) turns
// into \x2d. Escaping goes by bytes, not characters: the two UTF-8 bytes of one letter give two
// escapes. A slash becomes \x2f, not the dash that systemd-escape would write.
TEST(SyncthingUnit, EscapesEveryByteButLettersDigitsDotAndUnderscore) {
  const std::pair<std::string, std::string> cases[] = {
      {"j.doe", "syncthing@j.doe.service"},
      {"j-doe", "syncthing@j\\x2ddoe.service"},
      {"a_b9Z", "syncthing@a_b9Z.service"},
      {"a b", "syncthing@a\\x20b.service"},
      {"\xc3\xbc", "syncthing@\\xc3\\xbc.service"},
      {"x/y\\", "syncthing@x\\x2fy\\x5c.service"},
  };
  for (const auto& [name, unit] : cases) EXPECT_EQ(syncthingUserUnit(name), unit) << name;
}

// Maps each unit asked for to the program name it must run. The keys also serve as the list of
// permitted Ids: a block for any other unit is refused.
const std::map<std::string, std::string> kUnits = {{"tervanetd.service", "tervanetd"},
                                                   {"rustdesk.service", "rustdesk"},
                                                   {"syncthing.service", "syncthing"},
                                                   {"syncthing@j.doe.service", "syncthing"}};

// An empty exec leaves the ExecStart line out altogether. The block ends in a single newline, so
// callers add another to form the blank line that separates units.
std::string unitBlock(const std::string& id, const std::string& state, const std::string& exec) {
  std::string block = "Id=" + id + "\nLoadState=" + state + "\n";
  if (!exec.empty()) block += "ExecStart=" + exec + "\n";
  return block;
}

// A not-found unit leaves no entry in the result. The executable comes from the path= field with
// its letter case kept, and "RustDesk" still satisfies the expected "rustdesk".
TEST(ServiceUnits, ReadsLoadedUnitsAndSkipsMissingOnes) {
  const std::string output =
      unitBlock("tervanetd.service", "not-found", "") + "\n" +
      unitBlock("rustdesk.service", "loaded",
                "{ path=/opt/RustDesk/RustDesk ; argv[]=/opt/RustDesk/RustDesk --service ; ignore_errors=no ; "
                "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }") +
      "\n" + unitBlock("syncthing.service", "not-found", "") + "\n" +
      unitBlock("syncthing@j.doe.service", "loaded",
                "{ path=/usr/bin/syncthing ; argv[]=/usr/bin/syncthing serve --no-browser ; ignore_errors=no }") +
      "\n";
  auto units = protectedServiceExecutables(output, kUnits);
  ASSERT_TRUE(units) << units.error().text();
  EXPECT_EQ(*units, (std::map<std::string, std::string>{{"rustdesk.service", "/opt/RustDesk/RustDesk"},
                                                        {"syncthing@j.doe.service", "/usr/bin/syncthing"}}));
}

TEST(ServiceUnits, RefusesUnitsNotAskedForAndUnverifiableExecutables) {
  // The first three cases cannot be tied to a requested unit: a foreign Id, no Id, no output at
  // all. The others name a known unit whose program is missing, relative or differently named, as
  // with /usr/bin/env, where the real program is only an argument. The masked and error states are
  // refused even with a fitting path, and a not-found block ahead does not excuse the one after
  // it.
  const std::pair<std::string, std::string_view> cases[] = {
      {unitBlock("sshd.service", "loaded", "{ path=/usr/sbin/sshd ; }"), kTextUnknownServiceUnit},
      {"LoadState=loaded\nExecStart={ path=/usr/bin/rustdesk ; }\n", kTextUnknownServiceUnit},
      {"", kTextUnknownServiceUnit},
      {unitBlock("rustdesk.service", "loaded", ""), kTextServiceIdentity},
      {unitBlock("rustdesk.service", "loaded", "{ argv[]=/usr/bin/rustdesk ; }"), kTextServiceIdentity},
      {unitBlock("rustdesk.service", "loaded", "{ path=bin/rustdesk ; }"), kTextServiceIdentity},
      {unitBlock("rustdesk.service", "loaded", "{ path=/usr/bin/env ; argv[]=/usr/bin/env rustdesk ; }"),
       kTextServiceIdentity},
      {unitBlock("rustdesk.service", "masked", "{ path=/usr/bin/rustdesk ; }"), kTextServiceIdentity},
      {unitBlock("rustdesk.service", "not-found", "") + "\n" +
           unitBlock("tervanetd.service", "error", "{ path=/usr/sbin/tervanetd ; }"),
       kTextServiceIdentity},
  };
  for (const auto& [output, text] : cases) {
    auto r = protectedServiceExecutables(output, kUnits);
    ASSERT_FALSE(r) << output;
    EXPECT_EQ(r.error().text(), text) << output;
  }
}

TEST(DesktopEntries, TakesTheSingleExecOfTheMainGroup) {
  struct Case {
    std::string content;
    const char* expected;  // program the entry must name
    const char* result;    // nullptr: the failure text below
    std::string_view failure;
  };
  // Only the first word of Exec is returned, with quotes removed and arguments dropped. An
  // absolute path is matched by its last element in any letter case, but a bare name must equal
  // the expected one exactly: "rustdesk" passes and "RustDesk" fails. A second Exec in the main
  // group is an error even when the first is empty, while Exec keys in other groups or ahead of
  // any group do not count.
  const Case cases[] = {
      {"[Desktop Entry]\nName=RustDesk\nExec=/usr/bin/rustdesk %u\n", "rustdesk", "/usr/bin/rustdesk", {}},
      {"[Desktop Entry]\nExec=/opt/RustDesk/RustDesk\n", "rustdesk", "/opt/RustDesk/RustDesk", {}},
      {"[Desktop Entry]\nExec=rustdesk --tray\n", "rustdesk", "rustdesk", {}},
      {"  [Desktop Entry]  \n  Exec=\"/opt/Sync Thing/syncthing\" serve\n", "syncthing", "/opt/Sync Thing/syncthing",
       {}},
      {"[Desktop Entry]\nExec=/usr/bin/syncthingtray\n[Desktop Action quit]\nExec=/usr/bin/other --quit\n",
       "syncthingtray", "/usr/bin/syncthingtray", {}},
      {"[Desktop Action start]\nExec=/usr/bin/env x\n[Desktop Entry]\nExec=/usr/bin/rustdesk\n", "rustdesk",
       "/usr/bin/rustdesk", {}},
      {"[Desktop Entry]\nExec=/usr/bin/rustdesk\nExec=/tmp/rustdesk\n", "rustdesk", nullptr,
       kTextDesktopEntryDuplicate},
      {"[Desktop Entry]\nExec=\nExec=/usr/bin/rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryDuplicate},
      {"[Desktop Entry]\nExec=env rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry]\nExec=bin/rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry]\nExec=RustDesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry]\nExec=\"/usr/bin/rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry]\nExec=/usr/bin/syncthing\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry]\nName=No exec\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"Exec=/usr/bin/rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry] \n[Other]\nExec=/usr/bin/rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
      {"[Desktop Entry]\nTryExec=/usr/bin/rustdesk\n", "rustdesk", nullptr, kTextDesktopEntryPath},
  };
  for (const auto& c : cases) {
    auto r = desktopProtectedExecutable(c.content, c.expected);
    if (c.result) {
      ASSERT_TRUE(r) << c.content << r.error().text();
      EXPECT_EQ(*r, c.result) << c.content;
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().text(), c.failure) << c.content;
    }
  }
}

// Trailing and repeated slashes are ignored, so "a//b//" gives "b"; a path of slashes alone stays
// "/", and an empty one becomes ".". baseNameIs ignores letter case but compares the whole
// element, so "rustdesk2" is no match.
TEST(PathBase, MatchesTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/rustdesk", "rustdesk"}, {"rustdesk", "rustdesk"}, {"/opt/x/", "x"},
      {"/", "/"},                        {"", "."},                {"a//b//", "b"},
  };
  for (const auto& [path, base] : cases) EXPECT_EQ(pathBase(path), base) << path;
  EXPECT_TRUE(baseNameIs("/opt/RustDesk/RustDesk", "rustdesk"));
  EXPECT_FALSE(baseNameIs("/opt/rustdesk/rustdesk2", "rustdesk"));
}

}  // namespace
}  // namespace velnor
