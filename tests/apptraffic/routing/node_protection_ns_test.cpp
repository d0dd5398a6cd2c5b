// Node protection's nft text in the real kernel: the set definitions and rule
// lines load into a table, packets to protected endpoints leave the chain
// marked before a counter that stands for capture, and the update script
// replaces the sets' contents in place. Runs in a private network namespace
// with a veth pair so that packets to documentation addresses are
// routed out and pass the output hook.
#include "apptraffic/routing/node_protection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/tool_runner_linux.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTable = "velnor_app_4242";
constexpr uint32_t kBypassMark = 0x5a000000;

std::string hex(unsigned n, int digits) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*x", digits, n);
  return buf;
}

nodeProtectionSnapshot protection(std::vector<nodeEndpoint> endpoints, uint64_t sequence) {
  nodeProtectionSnapshot s;
  s.runtimeId = hex(1, 32);
  s.revision = hex(2, 64);
  s.sequence = sequence;
  s.nodes.push_back({hex(3, 64), std::move(endpoints)});
  auto r = validate(&s);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return s;
}

class NodeProtectionKernel : public testing::Test {
 protected:
  void SetUp() override {
    auto tool = trustedTool("nft");
    ASSERT_TRUE(tool.ok()) << tool.error().text();
    nft_ = *tool;
    auto ip = trustedTool("ip");
    ASSERT_TRUE(ip.ok()) << ip.error().text();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
             {"link", "set", "v0", "up"},
             {"link", "set", "v1", "up"},
             {"addr", "add", "192.0.2.100/24", "dev", "v0"},
             {"addr", "add", "2001:db8::100/64", "dev", "v0", "nodad"},
         }) {
      auto r = commandTimeout(1s, *ip, "", args);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }

  Result<std::string> nft(std::string_view script) { return commandTimeout(1s, nft_, script, {"-f", "-"}); }

  // The node protection part of a capture table, with a counter after it
  // standing for everything that would go on to be captured (TCP and UDP
  // only: the interfaces' own ICMPv6 chatter passes the hook as well).
  Outcome install(const nodeProtectionSnapshot* s) {
    auto text = nftables(s, kBypassMark);
    std::string script = std::string("table inet ") + kTable + " {\n counter captured { }\n" + text.sets +
                         " chain output {\n  type route hook output priority mangle; policy accept;\n" + text.rules +
                         "  meta l4proto { tcp, udp } counter name \"captured\"\n }\n}\n";
    auto r = nft(script);
    if (!r) return r.error();
    return success();
  }

  uint64_t captured() {
    auto r = commandTimeout(1s, nft_, "", {"list", "counter", "inet", kTable, "captured"});
    EXPECT_TRUE(r.ok()) << r.error().text();
    auto at = r->find("packets ");
    EXPECT_NE(at, std::string::npos) << *r;
    return std::stoull(r->substr(at + 8));
  }

  // Sends one datagram (or TCP SYN) from a fresh socket, so each probe is its
  // own conntrack entry.
  void probe(const std::string& address, uint16_t port, int type) {
    sockaddr_storage ss{};
    socklen_t len;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else {
      ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr), 1) << address;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    }
    UniqueFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid());
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if (type == SOCK_DGRAM) {
      ASSERT_EQ(::sendto(fd.get(), "x", 1, 0, sa, len), 1) << address << " " << port;
    } else {
      ASSERT_EQ(::connect(fd.get(), sa, len), -1);
      ASSERT_EQ(errno, EINPROGRESS) << address << " " << port;
    }
  }

  bool protectedInKernel(const std::string& address, uint16_t port, int type) {
    uint64_t before = captured();
    probe(address, port, type);
    return captured() == before;
  }

  std::string nft_;
};

struct Probe {
  std::string address;
  uint16_t port;
  int type;
  bool protectedFlow;
};

TEST_F(NodeProtectionKernel, LoadedSetsLetProtectedFlowsBypassCapture) {
  auto s = protection({{"192.0.2.1", 80, "udp", 0},
                       {"192.0.2.1", 81, "udp", 90},
                       {"192.0.2.1", 85, "udp", 100},
                       {"::ffff:192.0.2.7", 443, "tcp", 0},
                       {"2001:db8::5", 10000, "udp", 10100},
                       {"2001:db8::6", 65535, "tcp", 0}},
                      1);
  ASSERT_TRUE(install(&s).ok());
  Probe probes[] = {
      {"192.0.2.1", 80, SOCK_DGRAM, true},       {"192.0.2.1", 95, SOCK_DGRAM, true},
      {"192.0.2.1", 100, SOCK_DGRAM, true},      {"192.0.2.1", 101, SOCK_DGRAM, false},
      {"192.0.2.1", 79, SOCK_DGRAM, false},      {"192.0.2.1", 80, SOCK_STREAM, false},
      {"192.0.2.7", 443, SOCK_STREAM, true},     {"192.0.2.7", 443, SOCK_DGRAM, false},
      {"192.0.2.2", 443, SOCK_STREAM, false},    {"2001:db8::5", 10050, SOCK_DGRAM, true},
      {"2001:db8::5", 10101, SOCK_DGRAM, false}, {"2001:db8::6", 65535, SOCK_STREAM, true},
  };
  for (const auto& p : probes) {
    std::vector<uint8_t> bytes(16);
    bool v4 = ::inet_pton(AF_INET, p.address.c_str(), bytes.data()) == 1;
    if (v4) bytes.resize(4);
    else ::inet_pton(AF_INET6, p.address.c_str(), bytes.data());
    uint8_t protocol = p.type == SOCK_DGRAM ? 17 : 6;
    // The kernel and the packet path agree.
    EXPECT_EQ(protectedInKernel(p.address, p.port, p.type), p.protectedFlow) << p.address << " " << p.port;
    EXPECT_EQ(permits(&s, bytes, p.port, protocol), p.protectedFlow) << p.address << " " << p.port;
  }
}

TEST_F(NodeProtectionKernel, EmptySetsLoadAndCaptureEverything) {
  ASSERT_TRUE(install(nullptr).ok());
  EXPECT_FALSE(protectedInKernel("192.0.2.1", 53, SOCK_DGRAM));
  EXPECT_FALSE(protectedInKernel("2001:db8::5", 443, SOCK_STREAM));
}

TEST_F(NodeProtectionKernel, UpdateScriptReplacesTheSetsInPlace) {
  auto first = protection({{"192.0.2.1", 53, "udp", 0}, {"2001:db8::5", 443, "tcp", 0}}, 1);
  auto second = protection({{"192.0.2.9", 53, "udp", 0}, {"192.0.2.9", 54, "udp", 0}}, 2);
  ASSERT_TRUE(install(&first).ok());
  ASSERT_TRUE(protectedInKernel("192.0.2.1", 53, SOCK_DGRAM));

  auto updated = nft(nftUpdate(&second, kTable));
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_FALSE(protectedInKernel("192.0.2.1", 53, SOCK_DGRAM));
  EXPECT_FALSE(protectedInKernel("2001:db8::5", 443, SOCK_STREAM));
  EXPECT_TRUE(protectedInKernel("192.0.2.9", 54, SOCK_DGRAM));

  auto listed = commandTimeout(1s, nft_, "", {"list", "set", "inet", kTable, "node4_udp"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("192.0.2.9 . 53-54"), std::string::npos) << *listed;

  // The same update again flushes and refills without an error.
  auto again = nft(nftUpdate(&second, kTable));
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(protectedInKernel("192.0.2.9", 53, SOCK_DGRAM));
  // Emptying every set is a valid script too.
  auto emptied = nft(nftUpdate(nullptr, kTable));
  EXPECT_TRUE(emptied.ok()) << emptied.error().text();
  EXPECT_FALSE(protectedInKernel("192.0.2.9", 60, SOCK_DGRAM));
}

TEST_F(NodeProtectionKernel, UpdateOfAMissingTableFailsWithTheToolsText) {
  auto s = protection({{"192.0.2.1", 53, "udp", 0}}, 1);
  auto r = nft(nftUpdate(&s, "velnor_app_missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("system capture command failed: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace velnor
