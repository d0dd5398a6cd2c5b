// What the UDP relay's tests and benchmark share: an engine that opens only
// the relays, and the capture's road for a desktop user's datagrams built by
// hand in a private network namespace (marked on output, routed to lo,
// handed to the transparent UDP listener by TPROXY), as the capture table
// does minus the queue, whose packet step is called directly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/relay/relay_linux.h"
#include "tests/support/hex.h"
#include "tests/support/relay_only_capture.h"
#include "tests/support/sandbox.h"

namespace velnor::test {

inline constexpr uid_t kAppUid = 4242;
inline const std::string kRevision = hex(0xc1, 64);
inline const std::string kDefaultUser = hex64(1);

inline Json rule(unsigned n, const std::string& path) {
  return {{"id", "rule-" + std::to_string(n)},
          {"enabled", true},
          {"applications", Json::array({{{"platform", "linux"}, {"path", path}, {"name", "App"},
                                         {"match_kind", "executable"}}})},
          {"action", "node"},
          {"username", hex64(0x1000 + n)},
          {"password", hex64(0x2000 + n)}};
}

// The desktop client the engine serves: any process of the desktop user.
inline pid_t hostProcess() {
  static Child host = [] {
    SpawnOptions options;
    options.uid = kAppUid;
    options.gid = kAppUid;
    return spawn({"/bin/sleep", "3600"}, options);
  }();
  EXPECT_TRUE(eventually([&] {
    auto id = readHost(host.pid());
    return id.ok() && id->uid == kAppUid && id->executable.ends_with("/sleep");
  }));
  return host.pid();
}

inline std::unique_ptr<Engine> routingEngine(uint16_t corePort, const Json& rules = Json::array(),
                                      const std::string& fallback = "global") {
  auto engine = NewEngine(hostProcess(), kAppUid, std::make_unique<RelayOnlyCapture>());
  EXPECT_TRUE(engine.ok()) << (engine.ok() ? "" : engine.error().text());
  if (!engine.ok()) return nullptr;
  Json j = {{"schema_version", 2},
            {"revision", kRevision},
            {"host", "127.0.0.1"},
            {"port", corePort},
            {"default_username", kDefaultUser},
            {"default_password", hex64(2)},
            {"fallback_action", fallback},
            {"rules", rules},
            {"node_protection",
             {{"runtime_id", hex(0x61, 32)}, {"revision", kRevision}, {"sequence", 1}, {"nodes", Json::array()}}}};
  auto s = DecodeSnapshot(j.dump());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  EXPECT_TRUE((*engine)->Prepare(&*s).ok());
  auto activated = (*engine)->Activate(kRevision);
  EXPECT_TRUE(activated.ok()) << (activated.ok() ? "" : activated.error().text());
  return std::move(*engine);
}

inline void sh(const std::string& command) {
  auto r = run({"/bin/sh", "-c", command});
  ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
}

// Remotes on a local device, and the capture's road for the app user's
// datagrams: marked on output, routed to lo, handed to the listener on
// `listenerPort` (the table is replaced on each call).
inline void captureUdpOf(uid_t uid, uint16_t listenerPort) {
  static bool network = false;
  if (!network) {
    sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && "
       "ip addr add 198.51.100.1/24 dev d0 && ip addr add 2001:db8::1/64 dev d0 nodad && "
       "ip addr add 198.51.100.7/24 dev d0 && ip addr add 2001:db8::7/64 dev d0 nodad && "
       "ip rule add fwmark 0x1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
       "ip -6 rule add fwmark 0x1 lookup 100 && ip -6 route add local ::/0 dev lo table 100");
    network = true;
  }
  std::ostringstream nft;
  nft << "table inet udptest\ndelete table inet udptest\n"
      << "table inet udptest {\n"
      << " chain out { type route hook output priority mangle; policy accept;\n"
      << "  meta skuid " << uid << " meta l4proto udp udp dport != 53 meta mark set 0x1\n }\n"
      << " chain pre { type filter hook prerouting priority mangle; policy accept;\n"
      << "  meta mark 0x1 meta nfproto ipv4 meta l4proto udp tproxy ip to :" << listenerPort << " accept\n"
      << "  meta mark 0x1 meta nfproto ipv6 meta l4proto udp tproxy ip6 to :" << listenerPort << " accept\n }\n"
      << "}\n";
  std::ofstream("/run/udptest.nft") << nft.str();
  sh("nft -f /run/udptest.nft");
}

inline uint16_t listenerPort(Engine& engine) {
  // Both families share the port; the IPv4 one is found through the socket table.
  auto r = run({"/bin/sh", "-c", "ss -Hulnp | awk '$4 ~ /^0.0.0.0:/ {split($4,a,\":\"); print a[2]}'"});
  (void)engine;
  return static_cast<uint16_t>(std::atoi(r.out.c_str()));
}

// The packet the app's first datagram puts in the queue, for the packet step.
inline std::vector<uint8_t> udpPacket(const std::string& source, uint16_t sourcePort, const std::string& destination,
                               uint16_t destinationPort, size_t payload = 4) {
  auto s = *netaddr::Address::parse(source);
  auto d = *netaddr::Address::parse(destination);
  std::vector<uint8_t> p;
  const size_t udpLength = 8 + payload;
  if (s.is4()) {
    const size_t total = 20 + udpLength;
    p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 17, 0, 0};
    p.insert(p.end(), s.bytes().begin(), s.bytes().begin() + 4);
    p.insert(p.end(), d.bytes().begin(), d.bytes().begin() + 4);
  } else {
    p = {0x60, 0, 0, 0, uint8_t(udpLength >> 8), uint8_t(udpLength), 17, 64};
    p.insert(p.end(), s.bytes().begin(), s.bytes().end());
    p.insert(p.end(), d.bytes().begin(), d.bytes().end());
  }
  std::vector<uint8_t> udp = {uint8_t(sourcePort >> 8), uint8_t(sourcePort), uint8_t(destinationPort >> 8),
                              uint8_t(destinationPort), uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
  p.insert(p.end(), udp.begin(), udp.end());
  p.resize(p.size() + payload, 'x');
  return p;
}

// A UDP echo service on a remote address. It shares the address with the
// relay's reply sockets, which bind it transparently, so it allows reuse.
class EchoServer {
 public:
  EchoServer(const std::string& address, uint16_t port) {
    auto a = *netaddr::Address::parse(address);
    fd_ = UniqueFd(::socket(a.is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t length;
    if (a.is4()) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      std::memcpy(&v4->sin_addr, a.bytes().data(), 4);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      std::memcpy(&v6->sin6_addr, a.bytes().data(), 16);
      length = sizeof *v6;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), length), 0) << address << " " << strerror(errno);
    thread_ = std::thread([this] {
      char buffer[65536];
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n >= 0) ::sendto(fd_.get(), buffer, n, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    });
  }
  ~EchoServer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


}  // namespace velnor::test
