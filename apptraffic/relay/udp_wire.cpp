#include "apptraffic/relay/udp_wire.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "apptraffic/relay/socks.h"

namespace velnor {

namespace {

constexpr size_t align(size_t n) { return (n + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1); }
constexpr size_t kHeader = sizeof(cmsghdr);
constexpr size_t kDataOffset = align(sizeof(cmsghdr));

uint16_t port(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Result<udpEndpoint> originalDestination(std::span<const uint8_t> control) {
  // The kernel's layout: each message is a cmsghdr followed by its data at
  // an aligned offset; the next message starts at the aligned end of this
  // one. Bytes too few for another header are padding.
  size_t at = 0;
  std::optional<udpEndpoint> found;
  while (at + kHeader <= control.size()) {
    cmsghdr h;
    std::memcpy(&h, control.data() + at, sizeof h);
    if (h.cmsg_len < kHeader || h.cmsg_len > control.size() - at) return Error(std::string(kTextMalformedAncillaryData));
    if (!found && h.cmsg_len >= kDataOffset) {
      const uint8_t* data = control.data() + at + kDataOffset;
      const size_t length = h.cmsg_len - kDataOffset;
      if (h.cmsg_level == SOL_IP && h.cmsg_type == IP_ORIGDSTADDR && length >= 16) {
        std::array<uint8_t, 4> a;
        std::memcpy(a.data(), data + 4, 4);
        found = udpEndpoint{netaddr::Address::v4(a), port(data + 2)};
      } else if (h.cmsg_level == SOL_IPV6 && h.cmsg_type == IPV6_ORIGDSTADDR && length >= 28) {
        std::array<uint8_t, 16> a;
        std::memcpy(a.data(), data + 8, 16);
        found = udpEndpoint{netaddr::Address::v6(a).unmap(), port(data + 2)};
      }
    }
    // The last message need not be padded to alignment.
    const size_t next = align(h.cmsg_len);
    if (next >= control.size() - at) break;
    at += next;
  }
  if (!found) return Error(std::string(kTextNoOriginalDestination));
  return *found;
}

netaddr::Address fromAsio(const asio::ip::address& a) {
  if (a.is_v4()) return netaddr::Address::v4(a.to_v4().to_bytes());
  return netaddr::Address::v6(a.to_v6().to_bytes()).unmap();
}

asio::ip::address toAsio(const netaddr::Address& a) {
  const auto& b = a.bytes();
  if (a.is4()) return asio::ip::address_v4({b[0], b[1], b[2], b[3]});
  asio::ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), b.data(), 16);
  return asio::ip::address_v6(v6);
}

std::vector<uint8_t> socksUDPRequestHeader(const udpEndpoint& destination) {
  const SocksAddress encoded = socksAddress(destination.address, destination.port);
  std::vector<uint8_t> header(3 + encoded.size(), 0);  // RSV 00 00, FRAG 00
  std::memcpy(header.data() + 3, encoded.bytes().data(), encoded.size());
  return header;
}

std::optional<socksUDPReply> parseSOCKSUDPReply(std::span<const uint8_t> datagram, bool ipv4Flow) {
  if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0) return std::nullopt;
  auto parsed = parseSOCKSAddress(datagram.subspan(3));
  if (!parsed) return std::nullopt;
  socksUDPReply reply{{parsed->address, parsed->port}, 3 + parsed->consumed};
  const netaddr::Address& remote = reply.remote.address;
  if (remote.is4() != ipv4Flow || remote.isUnspecified() || remote.isMulticast()) return std::nullopt;
  return reply;
}

size_t udpSegmentRun(std::span<const size_t> lengths) {
  if (lengths.empty()) return 0;
  const size_t size = lengths[0];
  size_t total = size;
  size_t n = 1;
  while (n < lengths.size() && n < udpSegmentLimit && lengths[n] <= size && total + lengths[n] <= udpLargestRequest) {
    total += lengths[n];
    // A shorter datagram can only be the last segment.
    if (lengths[n++] < size) break;
  }
  return n;
}

}  // namespace velnor
