// Discovery against real interfaces, addresses and routes in a private
// network namespace, a crafted /sys/class/net for hardware, real files for
// units, programs and resolv.conf, and stand-ins for systemctl and resolvectl
// (their daemons cannot run here) printing the real tools' formats.
#include "apptraffic/protection/system_discovery_linux.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apptraffic/protection/system_discovery_parse.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "tests/apptraffic/system_sandbox_files.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

namespace files = sysprot_test;
using Strings = std::vector<std::string>;

constexpr uint32_t kUid = 4100;

// Throws because gtest's fatal assertions work only in functions returning void; an exception that
// leaves the test body is reported as a failure.
std::string ipPath() {
  auto ip = trustedTool("ip");
  if (!ip) throw std::runtime_error(ip.error().text());
  return *ip;
}

// Any command that fails ends the test with its arguments and error output, so that no expectation
// is checked against a half-built network.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ipPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run(argv);
  if (r.status != 0) {
    std::string command;
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error("ip" + command + ": " + r.err);
  }
}

// Only the named end is brought up; its peer stays down, so the interface is administratively up
// but has no carrier. Discovery has to accept that as up. Interface names hold at most 15
// characters, so with the "-p" added the name may have at most 13.
void veth(const std::string& name) {
  ip({"link", "add", name, "type", "veth", "peer", "name", name + "-p"});
  ip({"link", "set", name, "up"});
}

// A stand-in tool at its trusted path with a canned answer.
void standIn(const std::string& path, const std::string& out, int status = 0) {
  // The same binary is installed for every tool, so the last path element is what ties an
  // installed copy to its own .out, .status and .calls files.
  std::string name = path.substr(path.rfind('/') + 1);
  files::installProgram(test::fixtureBinary("sysprot_stand_in"), path);
  files::writeFileAt("/run/velnor-stand-in/" + name + ".out", out);
  files::writeFileAt("/run/velnor-stand-in/" + name + ".status", std::to_string(status));
}

std::string calls(const std::string& name) { return files::readFileAt("/run/velnor-stand-in/" + name + ".calls"); }

template <class T>
Strings texts(const std::vector<T>& items) {
  Strings out;
  for (const auto& i : items) out.push_back(i.text());
  return out;
}

class SystemDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scope comes first because the layout and the account write to system paths such as /etc,
    // which must already be the sandbox's own.
    scope_.emplace();
    files::standardDiscoveryLayout();
    user_ = test::addTestUser(kUid, "desk");
  }
  void TearDown() override { scope_.reset(); }

  Result<systemProtection> discover() { return discoverProtection(kUid); }

  // Optional so that the scope begins in SetUp and ends in TearDown, not with the fixture's
  // construction and destruction.
  std::optional<files::SystemScope> scope_;
  test::TestUser user_{};
};

// An interface counts as physical when it, or something it is stacked on, has a hardware device.
// br-lan qualifies through its port hw1 and mv0 through hw0, while br-docker, br-empty and mv1
// lead to no hardware.
TEST_F(SystemDiscovery, TellsHardwareBackedInterfacesFromVirtualOnes) {
  for (const char* name : {"hw0", "hw1", "vp0", "vx0", "velnorhw0", "VelnorUp"}) veth(name);
  ip({"link", "add", "br-lan", "type", "bridge"});
  ip({"link", "set", "hw1", "master", "br-lan"});
  ip({"link", "add", "br-docker", "type", "bridge"});
  ip({"link", "set", "vp0", "master", "br-docker"});
  ip({"link", "add", "br-empty", "type", "bridge"});
  ip({"link", "add", "mv0", "link", "hw0", "type", "macvlan"});
  ip({"link", "add", "mv1", "link", "vx0", "type", "macvlan"});
  // velnorhw0 and VelnorUp are marked as hardware below and must still be refused, so the name
  // prefix outweighs the device and is matched without regard to case. A bridge over such a port
  // gains nothing from it either.
  ip({"link", "add", "br-velnor", "type", "bridge"});
  ip({"link", "set", "velnorhw0", "master", "br-velnor"});
  files::markHardwareInterfaces({"hw0", "hw1", "velnorhw0", "VelnorUp"});

  const std::pair<const char*, bool> cases[] = {
      {"hw0", true},        {"hw1", true},       {"br-lan", true},     {"mv0", true},
      {"vp0", false},       {"vx0", false},      {"hw0-p", false},     {"br-docker", false},
      {"br-empty", false},  {"mv1", false},      {"velnorhw0", false}, {"VelnorUp", false},
      {"br-velnor", false}, {"missing0", false}, {"lo", false},
  };
  for (const auto& [name, physical] : cases) EXPECT_EQ(physicalInterface(name), physical) << name;
}

TEST_F(SystemDiscovery, FollowsBridgePortsAndStackedDevicesAtMostFourLevelsDown) {
  files::markHardwareInterfaces({});
  // Bridges list their ports under brif/ (newer kernels also as lower_*).
  files::mkdirs("/sys/class/net/oldbr/brif/port0");
  files::mkdirs("/sys/class/net/port0/device");
  files::mkdirs("/sys/class/net/emptybr/brif/port1");
  files::mkdirs("/sys/class/net/port1");
  EXPECT_TRUE(physicalInterface("oldbr"));
  EXPECT_FALSE(physicalInterface("emptybr"));

  // A crafted chain s0 -> s1 -> ... ; only the last one has a device.
  for (int last : {4, 5}) {
    std::string prefix = "chain" + std::to_string(last) + "-";
    for (int i = 0; i <= last; ++i) files::mkdirs("/sys/class/net/" + prefix + std::to_string(i));
    for (int i = 0; i < last; ++i) {
      std::string lower = prefix + std::to_string(i + 1);
      // The target is relative to the directory that holds the link: from chain4-0, "../chain4-1"
      // leads to /sys/class/net/chain4-1.
      ASSERT_EQ(::symlink(("../" + lower).c_str(),
                          ("/sys/class/net/" + prefix + std::to_string(i) + "/lower_" + lower).c_str()),
                0);
    }
    files::mkdirs("/sys/class/net/" + prefix + std::to_string(last) + "/device");
    EXPECT_EQ(physicalInterface(prefix + "0"), last <= 4) << last;
  }
}

TEST_F(SystemDiscovery, CollectsNetworksOfUpHardwareInterfacesAndResolvConfServers) {
  for (const char* name : {"hw0", "hw1", "vp0", "velnorhw0", "hwdown"}) veth(name);
  ip({"link", "set", "hwdown", "down"});
  ip({"link", "add", "br-lan", "type", "bridge"});
  ip({"link", "set", "hw1", "master", "br-lan"});
  ip({"link", "set", "br-lan", "up"});
  ip({"link", "add", "br-docker", "type", "bridge"});
  ip({"link", "set", "vp0", "master", "br-docker"});
  ip({"link", "set", "br-docker", "up"});
  ip({"link", "add", "mv0", "link", "hw0", "type", "macvlan"});
  ip({"link", "set", "mv0", "up"});
  ip({"addr", "add", "192.168.1.20/24", "dev", "hw0"});
  // A second address in the same /24 must not list the network twice.
  ip({"addr", "add", "192.168.1.21/24", "dev", "hw0"});
  // Without nodad the address would first be tentative while the kernel looks for duplicates, and
  // the result could depend on timing.
  ip({"addr", "add", "fd00:1::5/64", "dev", "hw0", "nodad"});
  ip({"addr", "add", "10.10.3.1/16", "dev", "br-lan"});
  ip({"addr", "add", "172.17.0.1/16", "dev", "br-docker"});
  ip({"addr", "add", "192.168.50.2/24", "dev", "mv0"});
  ip({"addr", "add", "10.99.0.1/24", "dev", "velnorhw0"});
  ip({"addr", "add", "192.168.77.1/24", "dev", "hwdown"});
  ip({"addr", "add", "198.51.100.7/32", "dev", "lo"});
  files::markHardwareInterfaces({"hw0", "hw1", "velnorhw0", "hwdown"});
  // The last server is the IPv4-mapped form of the first and must be folded into it, which leaves
  // two servers. The zone after the percent sign is dropped from the link-local one.
  files::writeFileAt("/etc/resolv.conf",
                     "# written by a test\nsearch example.org\nnameserver 192.168.1.1\nnameserver fe80::1%hw0\n"
                     "nameserver ::ffff:192.168.1.1\n");

  auto record = discover();
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(texts(record->Networks),
            (Strings{"10.10.0.0/16", "192.168.1.0/24", "192.168.50.0/24", "fd00:1::/64"}));
  EXPECT_EQ(texts(record->DNS), (Strings{"192.168.1.1", "fe80::1"}));
  EXPECT_TRUE(record->Programs.empty());
}

// Runs discovery twice over the same interfaces and routes. Only the daemon's files and the
// systemctl answer are added in between, so every further network in the second result is due to
// the daemon being installed.
TEST_F(SystemDiscovery, AddsPrivateMeshNetworksOnlyWhenTheMeshDaemonIsInstalled) {
  veth("hw0");
  veth("tervanet0");
  veth("Tervanet");
  ip({"addr", "add", "192.168.1.20/24", "dev", "hw0"});
  ip({"addr", "add", "100.64.1.5/10", "dev", "tervanet0"});
  ip({"addr", "add", "203.0.113.7/24", "dev", "tervanet0"});
  ip({"route", "add", "10.20.0.0/16", "dev", "tervanet0"});
  ip({"route", "add", "8.8.8.0/24", "dev", "tervanet0"});
  // The default route is in a separate table, as policy routing would place it. Taking it in would
  // turn every destination into a protected network.
  ip({"route", "add", "default", "dev", "tervanet0", "table", "52"});
  ip({"route", "add", "10.60.0.0/16", "dev", "Tervanet"});
  ip({"route", "add", "10.30.0.0/16", "dev", "hw0"});
  ip({"-6", "route", "add", "fd7a:115c::/48", "dev", "tervanet0"});
  ip({"-6", "route", "add", "2001:db8::/32", "dev", "tervanet0"});
  files::markHardwareInterfaces({"hw0"});

  // Without the daemon the mesh interfaces are virtual ones like any other.
  auto without = discover();
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(texts(without->Networks), (Strings{"192.168.1.0/24"}));

  files::writeFileAt("/usr/sbin/tervanetd", "#!/bin/sh\n", 0755);
  files::writeFileAt("/etc/systemd/system/tervanetd.service", "[Service]\nExecStart=/usr/sbin/tervanetd\n");
  // Blank lines separate the units. Those with LoadState=not-found and an empty ExecStart must add
  // no program, so only tervanetd ends up in the record.
  standIn("/usr/bin/systemctl",
          "Id=tervanetd.service\nLoadState=loaded\n"
          "ExecStart={ path=/usr/sbin/tervanetd ; argv[]=/usr/sbin/tervanetd ; ignore_errors=no ; "
          "start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n\n"
          "Id=rustdesk.service\nLoadState=not-found\nExecStart=\n\n"
          "Id=syncthing.service\nLoadState=not-found\nExecStart=\n\n"
          "Id=syncthing@desk.service\nLoadState=not-found\nExecStart=\n");
  auto with = discover();
  ASSERT_TRUE(with) << with.error().text();
  // tervanet0's own private address and broadcast appear as host routes of
  // the local table; its public address and routes, the default route and
  // hw0's routes contribute nothing.
  EXPECT_EQ(texts(with->Networks), (Strings{"10.20.0.0/16", "10.60.0.0/16", "100.127.255.255/32", "100.64.0.0/10",
                                            "100.64.1.5/32", "192.168.1.0/24", "fd7a:115c::/48"}));
  EXPECT_EQ(with->Programs, (std::map<std::string, bool>{{"/usr/sbin/tervanetd", true}}));
}

TEST_F(SystemDiscovery, TakesResolversFromResolvectlWhenItAnswers) {
  veth("hw0");
  veth("hw7");
  ip({"addr", "add", "192.168.1.20/24", "dev", "hw0"});
  files::markHardwareInterfaces({"hw0"});
  // The kernel hands out interface indexes, so the answer has to be built from the real ones for
  // its link lines to match.
  const std::string hw0 = std::to_string(::if_nametoindex("hw0"));
  const std::string hw7 = std::to_string(::if_nametoindex("hw7"));
  const std::string answer = "Global: 1.1.1.1 dns.example#853\nLink 1 (lo):\nLink " + hw0 +
                             " (hw0): 192.168.1.1 fe80::1%hw0\nLink " + hw7 + " (hw7): 10.0.0.1\n";
  files::writeFileAt("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");

  struct Case {
    const char* name;
    bool resolvectl;
    bool resolvedRuns;  // systemd-resolved's runtime directory exists
    int status;
    const char* resolvConf;  // nullptr: no file
    Strings dns;
    // An empty text means that discovery must succeed and return the servers in dns; otherwise it
    // must fail with exactly this text.
    std::string_view failure;
    bool started;  // resolvectl was run
  };
  const Case cases[] = {
      {"answered", true, true, 0, "nameserver 127.0.0.53\n", {"1.1.1.1", "192.168.1.1", "fe80::1"}, {}, true},
      {"answered, resolv.conf missing", true, true, 0, nullptr, {}, kTextUnreadableResolvConf, true},
      {"failed run", true, true, 1, "nameserver 127.0.0.53\n", {}, kTextLocalResolver, true},
      {"failed run, upstream", true, true, 1, "nameserver 9.9.9.9\n", {"9.9.9.9"}, {}, true},
      {"absent", false, true, 0, "nameserver 127.0.0.53\n", {}, kTextLocalResolver, false},
      {"absent, bad address", false, true, 0, "nameserver 9.9.9.9\nnameserver dns.example\n", {},
       kTextBadNameserver, false},
      {"resolved not running", true, false, 0, "nameserver 9.9.9.9\n", {"9.9.9.9"}, {}, false},
      {"resolved not running, stub", true, false, 0, "nameserver 127.0.0.53\n", {}, kTextLocalResolver, false},
  };
  // Each pass first removes what the previous one left, and the results of these calls are ignored
  // because there may be nothing to remove. An old .calls file would make a tool look as if it had
  // run in this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("/usr/bin/resolvectl");
    ::unlink("/run/velnor-stand-in/resolvectl.calls");
    ::rmdir("/run/systemd/resolve");
    if (c.resolvectl) standIn("/usr/bin/resolvectl", answer, c.status);
    if (c.resolvedRuns) files::mkdirs("/run/systemd/resolve");
    ::unlink("/etc/resolv.conf");
    if (c.resolvConf) files::writeFileAt("/etc/resolv.conf", c.resolvConf);
    auto record = discover();
    if (c.failure.empty()) {
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_EQ(texts(record->DNS), c.dns);
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().text(), c.failure);
    }
    // The log exists only if the tool was run, so this also catches a run where resolved is not
    // active.
    EXPECT_EQ(::access("/run/velnor-stand-in/resolvectl.calls", F_OK) == 0, c.started);
    if (c.started) {
      EXPECT_EQ(calls("resolvectl"), "dns\n");
    }
  }
}

TEST_F(SystemDiscovery, NeedsOnlyAReadableResolvConfWithoutIncludedInterfaces) {
  veth("vp0");
  ip({"addr", "add", "172.17.0.1/16", "dev", "vp0"});
  files::markHardwareInterfaces({});
  standIn("/usr/bin/resolvectl", "Global: 1.1.1.1\n");
  files::writeFileAt("/etc/resolv.conf", "nameserver 127.0.0.53\n");
  auto record = discover();
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_TRUE(record->Networks.empty());
  EXPECT_TRUE(record->DNS.empty());

  ::unlink("/etc/resolv.conf");
  // Even with nothing to collect from it, a resolv.conf that cannot be read fails the whole
  // discovery.
  record = discover();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), kTextUnreadableResolvConf);
}

TEST_F(SystemDiscovery, RefusesAnIncludedInterfaceWithAZeroLengthPrefix) {
  veth("hw0");
  ip({"addr", "add", "192.168.1.20/0", "dev", "hw0"});
  files::markHardwareInterfaces({"hw0"});
  auto record = discover();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), kTextBadInterfaceAddress);
}

// Every route as "destination dev", sorted (both listings are dumps of the
// same tables; their order is not what discovery depends on).
Strings routeTexts(const std::vector<DiscoveredRoute>& routes) {
  Strings out;
  // A route without a destination still yields a line, such as "none hw0", so both listings must
  // contain it. Duplicates are kept too, which makes the number of routes part of the comparison.
  for (const DiscoveredRoute& route : routes)
    out.push_back((route.destination ? route.destination->text() : std::string("none")) + " " + route.dev);
  std::sort(out.begin(), out.end());
  return out;
}

// Compares the routes read directly from the kernel with the JSON listing of the ip program, over
// a network that holds many kinds of route. Neither list is written out here, so routes that the
// kernel adds on its own are compared as well.
TEST_F(SystemDiscovery, ReadsTheSameRoutesAsTheIpProgramLists) {
  for (const char* name : {"hw0", "tervanet0", "vp0"}) veth(name);
  ip({"link", "set", "vp0", "down"});
  ip({"link", "add", "br-lan", "type", "bridge"});
  ip({"link", "set", "br-lan", "up"});
  ip({"addr", "add", "192.168.1.20/24", "dev", "hw0"});
  ip({"addr", "add", "100.64.1.5/10", "dev", "tervanet0"});
  ip({"addr", "add", "10.10.3.1/16", "dev", "br-lan"});
  ip({"addr", "add", "172.17.0.1/16", "dev", "vp0"});
  ip({"addr", "add", "fd00:1::5/64", "dev", "hw0", "nodad"});
  ip({"addr", "add", "fd7a:115c::7/48", "dev", "tervanet0", "nodad"});
  ip({"route", "add", "10.20.0.0/16", "dev", "tervanet0"});
  ip({"route", "add", "10.30.0.7", "dev", "hw0"});
  ip({"route", "add", "default", "via", "192.168.1.1", "dev", "hw0"});
  ip({"route", "add", "default", "dev", "tervanet0", "table", "52"});
  ip({"route", "add", "10.21.0.0/16", "dev", "tervanet0", "table", "52"});
  // Blackhole and unreachable routes drop or reject traffic instead of sending it out of an
  // interface, so both readers must agree on what to give as their device.
  ip({"route", "add", "blackhole", "10.40.0.0/16"});
  ip({"route", "add", "unreachable", "10.41.0.0/16", "table", "52"});
  // One destination with two next hops on different devices: both readers have to report the
  // devices in the same way.
  ip({"route", "add", "10.50.0.0/16", "nexthop", "via", "192.168.1.1", "dev", "hw0", "nexthop", "via",
      "100.64.0.1", "dev", "tervanet0"});
  ip({"-6", "route", "add", "fd7a:115d::/48", "dev", "tervanet0"});
  ip({"-6", "route", "add", "2001:db8::5/128", "dev", "hw0"});
  ip({"-6", "route", "add", "blackhole", "2001:db8:1::/48"});
  ip({"-6", "route", "add", "2001:db8:2::/48", "dev", "tervanet0", "table", "52"});

  for (const auto& [family, option] : {std::pair{uint8_t{AF_INET}, "-4"}, std::pair{uint8_t{AF_INET6}, "-6"}}) {
    SCOPED_TRACE(option);
    // Asking for all tables brings in the local one and table 52 besides the main table, which is
    // the range kernelRoutes is expected to cover.
    auto listed = test::run({ipPath(), option, "-j", "route", "show", "table", "all"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto expected = ipRouteListing(listed.out);
    ASSERT_TRUE(expected) << listed.out;
    auto read = kernelRoutes(family);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(routeTexts(*read), routeTexts(*expected));
    // The listing is not trivially empty: the local table's host routes are
    // in it.
    EXPECT_GT(read->size(), 4u);
  }
}

TEST_F(SystemDiscovery, FailsWhenAProtectedProgramFailsItsChecks) {
  files::markHardwareInterfaces({});
  // The entry starts its program through env and gives no absolute path, so the program to protect
  // cannot be settled. Discovery must then fail with that reason and not return a record that
  // lacks the program.
  files::writeFileAt("/usr/share/applications/rustdesk.desktop", "[Desktop Entry]\nExec=env rustdesk\n");
  auto record = discover();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), kTextDesktopEntryPath);
}

}  // namespace
}  // namespace velnor
