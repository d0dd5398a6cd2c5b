// Wire formats of the UDP relay, free of system calls: the original
// destination a transparent UDP socket reports in a datagram's ancillary
// data, and the SOCKS5 UDP request header (RFC 1928, section 7) that every
// relayed datagram carries to and from the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "apptraffic/base/netaddr.h"
#include "apptraffic/base/result.h"

namespace velnor {

inline constexpr std::string_view kTextNoOriginalDestination = "original datagram destination unavailable";
inline constexpr std::string_view kTextMalformedAncillaryData = "parse ancillary data: Invalid argument";

struct udpEndpoint {
  netaddr::Address address;
  uint16_t port = 0;
  bool operator==(const udpEndpoint&) const = default;
};

// Between the socket library's addresses and the flow keys' (IPv4-mapped
// addresses become IPv4 on the way in).
netaddr::Address fromAsio(const asio::ip::address& address);
asio::ip::address toAsio(const netaddr::Address& address);

// The destination of a datagram received on a transparent UDP socket with
// IP_RECVORIGDSTADDR or IPV6_RECVORIGDSTADDR: the first IP_ORIGDSTADDR or
// IPV6_ORIGDSTADDR message that is long enough, its address unmapped.
Result<udpEndpoint> originalDestination(std::span<const uint8_t> control);

// Room left in front of every queued payload for the largest request header
// (RSV, FRAG, ATYP, 16 address bytes, port).
inline constexpr size_t udpHeadroom = 3 + 1 + 16 + 2;
// The largest payload a session queues: a request with the largest header
// still fits the largest IPv4 UDP payload.
inline constexpr size_t udpLargestPayload = 65497;
inline constexpr size_t udpLargestRequest = 65507;

// Datagrams to the core that the kernel may take as one send and split
// itself (UDP_SEGMENT): at most this many, of at most udpLargestRequest
// bytes in all.
inline constexpr size_t udpSegmentLimit = 64;

// How many datagrams from the front of `lengths` (their lengths in sending
// order) form one segmented send: the first, every next one of the same
// length, and then at most one shorter one, which ends the run, within the
// limits above. 0 for no datagrams, else at least 1.
size_t udpSegmentRun(std::span<const size_t> lengths);

// RSV, FRAG and the encoded destination, built once per session.
std::vector<uint8_t> socksUDPRequestHeader(const udpEndpoint& destination);

// A datagram from the core: where the reply comes from and where its payload
// starts.
struct socksUDPReply {
  udpEndpoint remote;
  size_t payloadOffset = 0;
};

// Accepts a datagram at least 4 bytes long with RSV 00 00 and FRAG 00 (the
// relay never reassembles fragments) and a valid IPv4 or IPv6 address whose
// family is the application's (`ipv4Flow`) and that is neither unspecified
// nor multicast. Anything else is none: the caller drops it silently.
std::optional<socksUDPReply> parseSOCKSUDPReply(std::span<const uint8_t> datagram, bool ipv4Flow);

}  // namespace velnor
