/*
 * Turns the raw bytes of an IP packet into a flow key, and gives that key its hash, its
 * socket-lookup form and printable endpoints. Parsing runs in two steps: the IP part sets the
 * transport offset, the packet's end and the protocol, then the transport part checks the TCP or
 * UDP header against the bytes between the two. Lengths are checked before the bytes they cover
 * are read, and every refusal gives the same error.
 */
#include "apptraffic/decision/packet.h"

#include <cstring>

namespace velnor {

namespace {

constexpr size_t kIPv4HeaderMin = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTcpHeaderMin = 20;
constexpr size_t kUdpHeader = 8;
constexpr int kMaxExtensionHeaders = 8;

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kDestinationOptions = 60;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Error refused() { return Error(std::string(kTextInvalidCapturedPacket)); }

// The value follows the machine's byte order, so it suits hashing inside one process only; memcpy
// allows unaligned addresses.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Folds high bits into the low ones, which matter when a table picks buckets by them. Each step
// can be undone, so different inputs stay different.
uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

socketFlow FlowKey::flow() const {
  socketFlow f;
  f.source = source;
  f.destination = destination;
  f.sourcePort = sourcePort;
  f.destinationPort = destinationPort;
  f.protocol = protocol;
  return f;
}

size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  const uint8_t* s = key.source.bytes().data();
  const uint8_t* d = key.destination.bytes().data();
  // The protocol fills bits 0 to 7, the destination port 8 to 23, the source port 24 to 39, and
  // the address length starts at bit 40, so the fields do not overlap.
  uint64_t h = static_cast<uint64_t>(key.sourcePort) << 24 | static_cast<uint64_t>(key.destinationPort) << 8 |
               key.protocol | static_cast<uint64_t>(key.source.bitLen()) << 40;
  h = mix(h, load64(s));
  h = mix(h, load64(s + 8));
  h = mix(h, load64(d));
  h = mix(h, load64(d + 8));
  return static_cast<size_t>(finish(h));
}

Result<ParsedPacket> parsePacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return refused();
  const uint8_t* p = packet.data();
  const size_t size = packet.size();
  ParsedPacket out;
  size_t offset = 0;  // start of the transport header
  size_t end = 0;     // end of the packet as its IP header gives it
  uint8_t protocol = 0;

  switch (p[0] >> 4) {
    case 4: {
      if (size < kIPv4HeaderMin) return refused();
      // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, a header without options.
      const size_t headerLength = static_cast<size_t>(p[0] & 0x0f) * 4;
      const size_t total = be16(p + 2);
      if (headerLength < kIPv4HeaderMin || total < headerLength || total > size) return refused();
      // Fragment offset or more-fragments: a fragment has no ports to judge
      // by. Don't-fragment (0x4000) is ordinary.
      if ((be16(p + 6) & 0x3fff) != 0) return refused();
      out.key.source = netaddr::Address::fromBytes(packet.subspan(12, 4));
      out.key.destination = netaddr::Address::fromBytes(packet.subspan(16, 4));
      protocol = p[9];
      offset = headerLength;
      // The buffer may be longer than the IP total length; bytes past it stay out of the checks
      // below.
      end = total;
      break;
    }
    case 6: {
      if (size < kIPv6Header) return refused();
      const size_t payload = be16(p + 4);
      if (payload == 0 || kIPv6Header + payload > size) return refused();
      out.key.source = netaddr::Address::fromBytes(packet.subspan(8, 16));
      out.key.destination = netaddr::Address::fromBytes(packet.subspan(24, 16));
      protocol = p[6];
      offset = kIPv6Header;
      end = kIPv6Header + payload;
      int headers = 0;
      while (protocol != kProtocolTCP && protocol != kProtocolUDP) {
        // The next-header and length bytes must both lie inside the packet. The subtraction cannot
        // wrap, because no step moves offset past end.
        if (headers == kMaxExtensionHeaders || end - offset < 2) return refused();
        if (protocol != kHopByHop && protocol != kRouting && protocol != kDestinationOptions) return refused();
        // The length byte leaves out the first 8 bytes: 0 means 8 bytes, 2 means 24.
        const size_t length = static_cast<size_t>(p[offset + 1]) * 8 + 8;
        if (length > end - offset) return refused();
        protocol = p[offset];
        offset += length;
        ++headers;
      }
      break;
    }
    default:
      return refused();
  }

  const size_t remaining = end - offset;
  if (protocol == kProtocolTCP) {
    if (remaining < kTcpHeaderMin) return refused();
  } else if (protocol == kProtocolUDP) {
    if (remaining < kUdpHeader) return refused();
  } else {
    return refused();
  }
  const uint8_t* t = p + offset;
  out.key.sourcePort = be16(t);
  out.key.destinationPort = be16(t + 2);
  out.key.protocol = protocol;
  if (out.key.sourcePort == 0 || out.key.destinationPort == 0) return refused();
  if (protocol == kProtocolTCP) {
    // The high nibble counts 4-byte words: 0x80 gives 32 bytes, so at least 32 must remain.
    const size_t dataOffset = static_cast<size_t>(t[12] >> 4) * 4;
    if (dataOffset < kTcpHeaderMin || dataOffset > remaining) return refused();
    out.tcpFlags = t[13];
  } else {
    // The match must be exact: with 12 bytes remaining, a UDP length of 11 or 13 is refused.
    const size_t length = be16(t + 4);
    if (length < kUdpHeader || length != remaining) return refused();
  }
  return out;
}

std::string endpointText(const netaddr::Address& address, uint16_t port) {
  std::string text;
  if (address.is6()) {
    text = "[" + address.text() + "]";
  } else {
    text = address.text();
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace velnor
