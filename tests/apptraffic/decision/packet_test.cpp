// The packet parser on packets as local programs send them, and on every
// malformed or unsupported shape it must refuse.
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "apptraffic/decision/packet.h"
#include "tests/support/packet_builder.h"

namespace velnor::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The span only borrows the bytes. Tests pass temporaries and read the result afterwards, so a
// parsed packet must not point into its input.
Result<ParsedPacket> parse(const Bytes& b) { return parsePacket(std::span<const uint8_t>(b.data(), b.size())); }

// 12 bytes of payload make the UDP length 8 + 12 = 20 and the IPv4 total 40; the rows that write
// 19 or 21 at offset 24 miss that by one.
PacketFields udp4() {
  PacketFields s;
  s.protocol = 17;
  s.payload = 12;
  return s;
}

// The extensions are header type numbers in the order they stand between the IPv6 header and the
// transport header.
PacketFields tcp6(std::vector<uint8_t> extensions = {}) {
  PacketFields s;
  s.source = "2001:db8::2";
  s.destination = "2001:db8:1::7";
  s.extensions = std::move(extensions);
  return s;
}

// Built on tcp6 for its addresses and extensions; 5 bytes of payload give a UDP length of 13.
PacketFields udp6(std::vector<uint8_t> extensions = {}) {
  PacketFields s = tcp6(std::move(extensions));
  s.protocol = 17;
  s.payload = 5;
  return s;
}

// The packet is a function, so its bytes are built when the case runs and not while the table is
// initialized.
struct Case {
  const char* name;
  std::function<Bytes()> packet;
  bool accepted;
};

// Changes a finished packet in place. Nothing is recomputed afterwards, so a change that adds
// bytes leaves the old lengths standing unless it writes them itself; several cases depend on that
// mismatch.
Bytes with(PacketFields fields, std::function<void(Bytes&)> change) {
  Bytes b = buildPacket(fields);
  change(b);
  return b;
}

// Offsets used in the IPv4 rows: total length 2, flags and fragment offset 6, protocol 9, ports 20
// and 22, UDP length 24, TCP data offset 32. In the IPv6 rows the payload length is at 4 and the
// first extension header starts at 40, with its own length at 41.
const Case kCases[] = {
    {"ipv4 tcp syn with don't-fragment", [] { return buildPacket(PacketFields{}); }, true},
    {"ipv4 udp", [] { return buildPacket(udp4()); }, true},
    {"ipv4 bytes beyond the total length are ignored",
     [] { return with(udp4(), [](Bytes& b) { b.insert(b.end(), 7, 0); }); }, true},
    {"ipv4 with options", [] {
       Bytes b = buildPacket(PacketFields{});
       b.insert(b.begin() + 20, 4, 1);  // four NOP options
       // Version 4 with a header of 6 words, 24 bytes: the usual 20 and the four options.
       b[0] = 0x46;
       // The total length must grow by the four inserted bytes too, or the last four bytes of TCP
       // would fall outside the packet.
       put16(b, 2, static_cast<uint16_t>(b.size()));
       return b;
     }, true},
    {"ipv4 more-fragments bit", [] { return with(PacketFields{}, [](Bytes& b) { put16(b, 6, 0x2000); }); }, false},
    {"ipv4 non-first fragment", [] { return with(udp4(), [](Bytes& b) { put16(b, 6, 0x0003); }); }, false},
    {"ipv4 fragment offset with don't-fragment", [] { return with(udp4(), [](Bytes& b) { put16(b, 6, 0x4001); }); },
     false},
    {"ipv4 header length below 20", [] { return with(PacketFields{}, [](Bytes& b) { b[0] = 0x44; }); }, false},
    {"ipv4 total length below the header", [] { return with(PacketFields{}, [](Bytes& b) { put16(b, 2, 19); }); },
     false},
    {"ipv4 total length beyond the bytes", [] {
       return with(PacketFields{}, [](Bytes& b) { put16(b, 2, static_cast<uint16_t>(b.size() + 1)); });
     }, false},
    {"ipv4 icmp", [] { return with(udp4(), [](Bytes& b) { b[9] = 1; }); }, false},
    {"version 5", [] { return with(PacketFields{}, [](Bytes& b) { b[0] = 0x55; }); }, false},
    {"empty", [] { return Bytes{}; }, false},
    {"udp length shorter than the packet", [] { return with(udp4(), [](Bytes& b) { put16(b, 24, 19); }); }, false},
    {"udp length longer than the packet", [] { return with(udp4(), [](Bytes& b) { put16(b, 24, 21); }); }, false},
    {"udp length below 8", [] { return with(udp4(), [](Bytes& b) { put16(b, 24, 7); }); }, false},
    {"udp length matching only the bytes received", [] {
       return with(udp4(), [](Bytes& b) {
         b.insert(b.end(), 4, 0);
         // The 40-byte packet grows to 44 and the UDP length becomes 24, but the IPv4 total length
         // still says 40 and leaves 20 bytes for UDP. The IP length decides, not the number of
         // bytes received.
         put16(b, 24, static_cast<uint16_t>(b.size() - 20));
       });
     }, false},
    {"tcp data offset 4", [] { return with(PacketFields{}, [](Bytes& b) { b[32] = 4 << 4; }); }, false},
    {"tcp data offset past the packet", [] { return with(PacketFields{}, [](Bytes& b) { b[32] = 6 << 4; }); }, false},
    {"tcp data offset covering the payload", [] {
       PacketFields s;
       s.payload = 4;
       // An offset of 6 words is 24 bytes, exactly the 20-byte header and the 4 bytes of payload,
       // so it just fits. The row before has the same offset without those bytes and is refused.
       return with(s, [](Bytes& b) { b[32] = 6 << 4; });
     }, true},
    {"tcp source port 0", [] { return with(PacketFields{}, [](Bytes& b) { put16(b, 20, 0); }); }, false},
    {"tcp destination port 0", [] { return with(PacketFields{}, [](Bytes& b) { put16(b, 22, 0); }); }, false},
    {"udp source port 0", [] { return with(udp4(), [](Bytes& b) { put16(b, 20, 0); }); }, false},
    {"udp destination port 0", [] { return with(udp4(), [](Bytes& b) { put16(b, 22, 0); }); }, false},
    {"ipv6 tcp", [] { return buildPacket(tcp6()); }, true},
    {"ipv6 udp", [] { return buildPacket(udp6()); }, true},
    {"ipv6 hop-by-hop and destination options before tcp", [] { return buildPacket(tcp6({0, 60})); }, true},
    {"ipv6 routing header before udp", [] { return buildPacket(udp6({43})); }, true},
    {"ipv6 eight extension headers", [] { return buildPacket(tcp6({0, 60, 60, 60, 60, 60, 60, 60})); }, true},
    {"ipv6 nine extension headers", [] { return buildPacket(tcp6({0, 60, 60, 60, 60, 60, 60, 60, 60})); }, false},
    {"ipv6 fragment header", [] { return buildPacket(tcp6({44})); }, false},
    {"ipv6 fragment header after hop-by-hop", [] { return buildPacket(udp6({0, 44})); }, false},
    {"ipv6 no next header", [] { return with(tcp6({60}), [](Bytes& b) { b[40] = 59; }); }, false},
    {"ipv6 extension header longer than the packet", [] {
       // Extension lengths count 8-byte units after the first, so 3 claims (3 + 1) * 8 = 32 bytes,
       // more than follow the fixed header.
       return with(tcp6({0}), [](Bytes& b) { b[41] = 3; });
     }, false},
    {"ipv6 payload length 0", [] { return with(tcp6(), [](Bytes& b) { put16(b, 4, 0); }); }, false},
    {"ipv6 payload length beyond the bytes", [] {
       // size - 40 would be the true payload length, so this claims one byte too many.
       return with(tcp6(), [](Bytes& b) { put16(b, 4, static_cast<uint16_t>(b.size() - 39)); });
     }, false},
    {"ipv6 udp length against the payload length", [] {
       return with(udp6(), [](Bytes& b) {
         b.push_back(0);
         // Here the IPv6 length takes in the added byte and becomes 14 while the UDP length stays
         // 13, so the two disagree even though each fits the bytes present.
         put16(b, 4, static_cast<uint16_t>(b.size() - 40));
       });
     }, false},
};

TEST(PacketParse, AcceptsOrRefusesEachShape) {
  for (const Case& c : kCases) {
    auto parsed = parse(c.packet());
    EXPECT_EQ(parsed.ok(), c.accepted) << c.name;
    if (!parsed.ok()) {
      // All refusals share one text, so a case cannot show which check fired, only that the packet
      // was turned down.
      EXPECT_EQ(parsed.error().text(), "invalid or unsupported captured packet") << c.name;
    }
  }
}

// Every packet cut short at any byte, with its IP length made to agree so
// that the cut lands inside the next header, is refused.
TEST(PacketParse, RefusesATruncationAtEveryHeaderBoundary) {
  struct Shape {
    const char* name;
    PacketFields fields;
  };
  // The UDP shapes drop their payload so that the packet ends with its last header and each cut
  // falls inside a header.
  const Shape shapes[] = {{"ipv4 tcp", PacketFields{}},
                          {"ipv4 udp", [] { PacketFields s = udp4(); s.payload = 0; return s; }()},
                          {"ipv6 tcp after two options headers", tcp6({0, 60})},
                          {"ipv6 udp after routing", [] { PacketFields s = udp6({43}); s.payload = 0; return s; }()}};
  for (const Shape& shape : shapes) {
    const Bytes full = buildPacket(shape.fields);
    // The whole packet must pass first; otherwise the refusals below would prove nothing about the
    // cut.
    ASSERT_TRUE(parse(full).ok()) << shape.name;
    const bool v4 = (full[0] >> 4) == 4;
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      // At this point the IP length still describes the full packet, so it claims more than is
      // left.
      EXPECT_FALSE(parse(cut).ok()) << shape.name << " cut to " << n;
      // Makes the IP length agree, so the refusal has to come from the next header: a 28-byte UDP
      // packet cut to 27 leaves UDP 7 bytes of the 8 it needs. Below 20 bytes the IP header itself
      // is cut, and the same bytes are just parsed again.
      if (v4 && n >= 20) put16(cut, 2, static_cast<uint16_t>(n));
      // The IPv6 length leaves out the 40-byte fixed header, so a cut at 40 writes 0.
      if (!v4 && n >= 40) put16(cut, 4, static_cast<uint16_t>(n - 40));
      EXPECT_FALSE(parse(cut).ok()) << shape.name << " with lengths agreeing at " << n;
    }
  }
}

// The second half puts two extension headers in front of UDP, so the key's protocol and ports must
// come from the end of the chain and not from the first next-header value.
TEST(PacketParse, GivesTheFlowKeyAndTcpFlags) {
  PacketFields s;
  s.source = "198.18.0.9";
  s.destination = "192.0.2.44";
  s.sourcePort = 51000;
  s.destinationPort = 8443;
  s.tcpFlags = 0x12;
  auto parsed = parse(buildPacket(s));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->key.source.text(), "198.18.0.9");
  EXPECT_EQ(parsed->key.destination.text(), "192.0.2.44");
  EXPECT_TRUE(parsed->key.source.is4());
  EXPECT_EQ(parsed->key.sourcePort, 51000);
  EXPECT_EQ(parsed->key.destinationPort, 8443);
  EXPECT_EQ(parsed->key.protocol, kProtocolTCP);
  EXPECT_EQ(parsed->tcpFlags, 0x12);

  PacketFields m = udp6({0, 60});
  m.source = "::ffff:198.18.0.9";  // an IPv4-mapped source stays IPv6
  m.destinationPort = 53;
  auto mapped = parse(buildPacket(m));
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->key.source.is6());
  EXPECT_EQ(mapped->key.source.text(), "::ffff:198.18.0.9");
  EXPECT_EQ(mapped->key.destination.text(), "2001:db8:1::7");
  EXPECT_EQ(mapped->key.protocol, kProtocolUDP);
  EXPECT_EQ(mapped->key.destinationPort, 53);
}

TEST(FlowKey, EqualKeysHashAlikeAndEachFieldTellsKeysApart) {
  // Keys are made by the parser rather than by hand, so they are compared in the form it produces.
  // The parse is not checked, so the fields must describe a valid packet.
  auto key = [](PacketFields s) { return parse(buildPacket(s))->key; };
  const FlowKey base = key(PacketFields{});
  std::vector<FlowKey> others;
  PacketFields s;
  s.source = "198.18.0.3";
  others.push_back(key(s));
  // Reset before each change, so that a key differs from the base in the one respect under test.
  s = PacketFields{};
  s.destination = "198.51.100.8";
  others.push_back(key(s));
  s = PacketFields{};
  s.sourcePort = 40001;
  others.push_back(key(s));
  s = PacketFields{};
  s.destinationPort = 444;
  others.push_back(key(s));
  s = PacketFields{};
  s.protocol = 17;
  others.push_back(key(s));
  s = PacketFields{};
  s.source = "::ffff:198.18.0.2";  // same bytes as IPv4 once unmapped, but another family
  s.destination = "::ffff:198.51.100.7";
  others.push_back(key(s));

  EXPECT_EQ(key(PacketFields{}), base);
  // The two keys come from separately built packets, so the hash may depend on the values alone.
  EXPECT_EQ(FlowKeyHash{}(key(PacketFields{})), FlowKeyHash{}(base));
  std::unordered_set<FlowKey, FlowKeyHash> set{base};
  for (const FlowKey& other : others) {
    EXPECT_FALSE(other == base);
    // A true result means the key differs from the base and from all keys inserted before it, even
    // if their hashes should collide.
    EXPECT_TRUE(set.insert(other).second);
  }
  // The six changed keys and the base, 7 in all.
  EXPECT_EQ(set.size(), others.size() + 1);
}

// Without brackets the port would run into the address: 2001:db8::1:53 is itself a valid IPv6
// address.
TEST(FlowKey, EndpointTextBracketsIPv6) {
  EXPECT_EQ(endpointText(*netaddr::Address::parse("192.0.2.1"), 443), "192.0.2.1:443");
  EXPECT_EQ(endpointText(*netaddr::Address::parse("2001:db8::1"), 53), "[2001:db8::1]:53");
}

}  // namespace
}  // namespace velnor::test
