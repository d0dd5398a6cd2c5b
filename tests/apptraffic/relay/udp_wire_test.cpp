// The relay's UDP wire formats: the original destination in ancillary data
// and the SOCKS5 UDP request header both ways.
#include "apptraffic/relay/udp_wire.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace velnor {
namespace {

using netaddr::Address;

// The parse result is dereferenced unchecked, so text must be an address literal that parses.
Address addr(const char* text) { return *Address::parse(text); }

// One control message laid out as the kernel does (CMSG_SPACE per message).
struct Message {
  // Copied into cmsg_level and cmsg_type as given, so a row can pair a type with the wrong level.
  int level;
  int type;
  std::vector<uint8_t> data;
};

// Packs the messages back to back and returns the raw buffer. With padLast false the buffer stops
// right after the last message's data. With a 16-byte cmsghdr and 8-byte alignment, a 28-byte
// sockaddr_in6 takes CMSG_SPACE = 48 bytes padded and CMSG_LEN = 44 unpadded.
std::vector<uint8_t> control(const std::vector<Message>& messages, bool padLast = true) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    size_t at = out.size();
    bool last = i + 1 == messages.size();
    // resize fills the new bytes with zeros, so the padding between messages is zero.
    out.resize(at + (last && !padLast ? CMSG_LEN(m.data.size()) : CMSG_SPACE(m.data.size())));
    cmsghdr h{};
    // cmsg_len counts the header and the data but not the padding behind them, so it can be
    // smaller than the step to the next message.
    h.cmsg_len = CMSG_LEN(m.data.size());
    h.cmsg_level = m.level;
    h.cmsg_type = m.type;
    std::memcpy(out.data() + at, &h, sizeof h);
    // CMSG_LEN(0) is the aligned header size, the offset at which the data of a message starts.
    std::memcpy(out.data() + at + CMSG_LEN(0), m.data.data(), m.data.size());
  }
  return out;
}

// The address must be an IPv4 literal, since exactly 4 bytes are copied from it. The port goes in
// network byte order, as a real sockaddr holds it.
std::vector<uint8_t> sockaddr4(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, addr(address).bytes().data(), 4);
  std::vector<uint8_t> out(sizeof sa);
  std::memcpy(out.data(), &sa, sizeof sa);
  return out;
}

// The address must parse to 16 bytes. The result is the whole 28-byte structure, with flow and
// scope left at zero.
std::vector<uint8_t> sockaddr6(const char* address, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, addr(address).bytes().data(), 16);
  std::vector<uint8_t> out(sizeof sa);
  std::memcpy(out.data(), &sa, sizeof sa);
  return out;
}

// Sets the size to n in either direction: a larger n appends zero bytes. The row "padding shorter
// than a header" relies on that where CMSG_SPACE(16) is 32: cut to 40 leaves 8 zero bytes after
// the message, too few for another 16-byte header.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// Level, type and length must all fit before a message counts. A short one is passed over, not
// treated as an error: 15 of the 16 sockaddr_in bytes make the search go on to the IPv6 message
// behind it. If nothing usable is left, the expected result is the "no original destination" text.
TEST(OriginalDestinationTest, ReadsTheFirstUsableDestinationMessage) {
  const std::vector<uint8_t> timestamp(16, 0xAB);
  struct Case {
    const char* name;
    std::vector<uint8_t> control;
    const char* address;  // null: error
    uint16_t port = 0;
    // The defaults let a failing row end at nullptr.
    std::string_view error = kTextNoOriginalDestination;
  } cases[] = {
      {"ipv4", control({{SOL_IP, IP_ORIGDSTADDR, sockaddr4("198.51.100.7", 5353)}}), "198.51.100.7", 5353},
      {"ipv4 unpadded", control({{SOL_IP, IP_ORIGDSTADDR, sockaddr4("198.51.100.7", 1)}}, false), "198.51.100.7", 1},
      {"ipv6", control({{SOL_IPV6, IPV6_ORIGDSTADDR, sockaddr6("2001:db8::5", 443)}}), "2001:db8::5", 443},
      {"ipv6 mapped is unmapped", control({{SOL_IPV6, IPV6_ORIGDSTADDR, sockaddr6("::ffff:192.0.2.9", 80)}}),
       "192.0.2.9", 80},
      {"after another message",
       control({{SOL_SOCKET, SO_TIMESTAMP, timestamp}, {SOL_IP, IP_ORIGDSTADDR, sockaddr4("192.0.2.1", 9)}}),
       "192.0.2.1", 9},
      {"first of two wins",
       control({{SOL_IP, IP_ORIGDSTADDR, sockaddr4("192.0.2.1", 9)},
                {SOL_IPV6, IPV6_ORIGDSTADDR, sockaddr6("2001:db8::1", 10)}}),
       "192.0.2.1", 9},
      {"short ipv4 message skipped",
       control({{SOL_IP, IP_ORIGDSTADDR, cut(sockaddr4("192.0.2.1", 9), 15)},
                {SOL_IPV6, IPV6_ORIGDSTADDR, sockaddr6("2001:db8::1", 10)}}),
       "2001:db8::1", 10},
      {"short ipv6 message", control({{SOL_IPV6, IPV6_ORIGDSTADDR, cut(sockaddr6("2001:db8::1", 10), 27)}}), nullptr},
      {"ipv6 type at the ipv4 level", control({{SOL_IP, IPV6_ORIGDSTADDR, sockaddr6("2001:db8::1", 10)}}), nullptr},
      {"ipv4 type at the ipv6 level", control({{SOL_IPV6, IP_ORIGDSTADDR, sockaddr4("192.0.2.1", 9)}}), nullptr},
      {"other messages only", control({{SOL_SOCKET, SO_TIMESTAMP, timestamp}}), nullptr},
      {"empty", {}, nullptr},
      {"padding shorter than a header", cut(control({{SOL_SOCKET, SO_TIMESTAMP, timestamp}}), 40), nullptr},
  };
  for (const auto& c : cases) {
    auto got = originalDestination(c.control);
    if (c.address) {
      // ASSERT rather than EXPECT, because the next lines dereference got. The error text is only
      // evaluated when the assertion fails.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->address, addr(c.address)) << c.name;
      EXPECT_EQ(got->port, c.port) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

// A length that contradicts the buffer is an error of its own, unlike a message that is merely too
// short for an address. The last case shows that a good first message does not hide a broken
// second one: the header at offset CMSG_SPACE(16) gets length 0, and the whole buffer must be
// refused.
TEST(OriginalDestinationTest, RefusesMessagesThatDoNotFitTheirBuffer) {
  auto good = control({{SOL_IP, IP_ORIGDSTADDR, sockaddr4("198.51.100.7", 5353)}});
  // Overwrites cmsg_len in the header at offset `at` and leaves the rest alone. v is taken by
  // value, so `good` can be reused for each case.
  auto setLength = [](std::vector<uint8_t> v, size_t at, size_t length) {
    cmsghdr h;
    std::memcpy(&h, v.data() + at, sizeof h);
    h.cmsg_len = length;
    std::memcpy(v.data() + at, &h, sizeof h);
    return v;
  };
  const std::vector<uint8_t> cases[] = {
      setLength(good, 0, sizeof(cmsghdr) - 1),  // shorter than its own header
      setLength(good, 0, good.size() + 1),      // longer than the buffer
      cut(good, CMSG_LEN(8)),                   // the buffer was cut inside the message
      // A usable message followed by a broken one.
      setLength(control({{SOL_IP, IP_ORIGDSTADDR, sockaddr4("192.0.2.1", 9)}, {SOL_SOCKET, SO_TIMESTAMP, {1, 2}}}),
                CMSG_SPACE(16), 0),
  };
  for (const auto& c : cases) {
    auto got = originalDestination(c);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), kTextMalformedAncillaryData);
  }
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

// Takes ints so that a list can mix numbers such as 0xBB with character literals; each value is
// cut to its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The header is three zero bytes, the address type, the address and the port in big-endian order:
// 443 is 0x01BB, hence 1, 0xBB. A mapped address must go out as type 1 with 4 bytes, not as type 4
// with 16.
TEST(SocksUdpHeaderTest, EncodesTheDestinationAfterZeroReservedAndFragmentBytes) {
  EXPECT_EQ(socksUDPRequestHeader({*netaddr::Address::parse("198.51.100.7"), 53}),
            bytes({0, 0, 0, 1, 198, 51, 100, 7, 0, 53}));
  EXPECT_EQ(socksUDPRequestHeader({*netaddr::Address::parse("::ffff:192.0.2.1"), 443}),
            bytes({0, 0, 0, 1, 192, 0, 2, 1, 1, 0xBB}));
  auto v6 = socksUDPRequestHeader({*netaddr::Address::parse("2001:db8::1"), 0x1234});
  EXPECT_EQ(v6, bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34}));
  // Ties the constant to the longest header built here: 4 + 16 + 2 = 22 bytes. A smaller headroom
  // could not hold an IPv6 header.
  EXPECT_EQ(v6.size(), udpHeadroom);
}

// The run is the number of datagrams, counted from the front, that can share one send. The first
// length sets the segment size. For 1010, 1010, 400, 1010 the 400 still joins as the short tail
// and closes the run at 3, while a longer datagram such as 1210 stays out and has to start the
// next run.
TEST(UdpSegmentRunTest, TakesEqualLengthsThenAtMostOneShorterWithinTheKernelsLimits) {
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    size_t run;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"one datagram", {1010}, 1},
      {"equal lengths", {1010, 1010, 1010}, 3},
      {"a shorter one ends the run", {1010, 1010, 400, 1010}, 3},
      {"two shorter ones", {1010, 400, 400}, 2},
      {"a longer one starts the next run", {1010, 1010, 1210, 1210}, 2},
      {"a shorter one after the first", {1210, 1010, 1010}, 2},
      {"the segment limit", std::vector<size_t>(udpSegmentLimit + 5, 100), udpSegmentLimit},
      // 16 * 4010 = 64,160 fits the largest request; 17 would not.
      {"the largest request", std::vector<size_t>(20, 4010), 16},
      {"exactly the largest request", {udpLargestRequest - 7, 7, 1}, 2},
      {"a largest request stands alone", {udpLargestRequest, udpLargestRequest}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(udpSegmentRun(c.lengths), c.run) << c.name;
}

// A dropped reply is an empty optional, with no error text. The remote must have a non-zero port,
// be neither unspecified nor multicast, and match the family of the flow. A mapped IPv4 remote
// counts as IPv4, although its wire form uses type 4.
TEST(SocksUdpReplyTest, AcceptsOnlyUnfragmentedRepliesFromAUsableRemoteOfTheFlowsFamily) {
  const auto v4 = bytes({1, 198, 51, 100, 7, 0x14, 0xE9});  // 198.51.100.7:5353
  const auto v6 = bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 53});
  const auto payload = bytes({'p', 'o', 'n', 'g'});
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool ipv4Flow;
    const char* remote = nullptr;  // null: dropped
    uint16_t port = 0;
    // Offset of the payload in the datagram: 3 + 1 + 4 + 2 = 10 for type 1 and 3 + 1 + 16 + 2 = 22
    // for type 4. It follows the wire form, so the mapped IPv4 row expects 22.
    size_t offset = 0;
  } cases[] = {
      {"ipv4", concat(concat(bytes({0, 0, 0}), v4), payload), true, "198.51.100.7", 5353, 10},
      {"ipv4 empty payload", concat(bytes({0, 0, 0}), v4), true, "198.51.100.7", 5353, 10},
      {"ipv6", concat(concat(bytes({0, 0, 0}), v6), payload), false, "2001:db8::5", 53, 22},
      {"mapped ipv4 for an ipv4 flow",
       concat(bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 7}), payload), true,
       "192.0.2.1", 7, 22},
      {"fragment 1", concat(concat(bytes({0, 0, 1}), v4), payload), true},
      {"reserved byte set", concat(concat(bytes({0, 1, 0}), v4), payload), true},
      {"shorter than 4 bytes", bytes({0, 0, 0}), true},
      {"domain name", bytes({0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 53}), true},
      {"truncated address", bytes({0, 0, 0, 1, 198, 51, 100, 7, 0}), true},
      {"port 0", bytes({0, 0, 0, 1, 198, 51, 100, 7, 0, 0}), true},
      {"ipv6 remote for an ipv4 flow", concat(bytes({0, 0, 0}), v6), true},
      {"ipv4 remote for an ipv6 flow", concat(bytes({0, 0, 0}), v4), false},
      {"unspecified ipv4", bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 53}), true},
      {"unspecified ipv6", concat(bytes({0, 0, 0, 4}), concat(std::vector<uint8_t>(16, 0), bytes({0, 53}))), false},
      {"multicast ipv4", bytes({0, 0, 0, 1, 224, 0, 0, 1, 0, 53}), true},
      {"multicast ipv6",
       bytes({0, 0, 0, 4, 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), false},
  };
  for (const auto& c : cases) {
    auto got = parseSOCKSUDPReply(c.datagram, c.ipv4Flow);
    // Dropped rows leave remote null and have nothing further to compare; the checks below
    // dereference both got and c.remote.
    if (!c.remote) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->remote.address, *netaddr::Address::parse(c.remote)) << c.name;
    EXPECT_EQ(got->remote.port, c.port) << c.name;
    // With an empty payload the offset equals the datagram's size, and the reply is still
    // accepted.
    EXPECT_EQ(got->payloadOffset, c.offset) << c.name;
  }
}

}  // namespace
}  // namespace velnor
