// The SOCKS5 codec against literal bytes: addresses both ways, and every
// handshake message the relays send or accept.
#include "apptraffic/relay/socks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds the SOCKS5 encoders, parsers and reply checks fixed bytes, with no socket involved, so
// each test stands alone. The address tests cover both directions, and the handshake tests follow
// the order of a connection: greeting, method choice, credentials, request, reply header, reply
// endpoint. Failures are compared by their exact error text as well as by refusal. The helper
// copies an encoded address into a vector so that it can be compared with a literal.
Bytes bytesOf(const SocksAddress& a) { return Bytes(a.bytes().begin(), a.bytes().end()); }

TEST(SocksAddressTest, EncodesUnmappedAddressesWithTheirPort) {
  struct Case {
    const char* address;
    uint16_t port;
    Bytes want;
  };
  // The first two rows expect the same seven bytes: a mapped address must go out as ATYP 1 with
  // four address bytes, not as ATYP 4 with sixteen. Ports are big-endian, so 443 is 0x01 0xbb.
  const Case cases[] = {
      {"::ffff:10.1.2.3", 443, {0x01, 0x0a, 0x01, 0x02, 0x03, 0x01, 0xbb}},
      {"10.1.2.3", 443, {0x01, 0x0a, 0x01, 0x02, 0x03, 0x01, 0xbb}},
      {"0.0.0.0", 0, {0x01, 0, 0, 0, 0, 0, 0}},
      {"2001:db8::1", 53, {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x35}},
      {"::1", 65535, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each address in the table has to be a valid
    // literal.
    EXPECT_EQ(bytesOf(socksAddress(*netaddr::Address::parse(c.address), c.port)), c.want) << c.address;
  }
}

TEST(SocksAddressTest, ParsesWhatItEncodesAndReportsTheLength) {
  struct Case {
    Bytes input;
    const char* address;
    uint16_t port;
    // The offset at which a datagram's payload starts: 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 = 19
    // for IPv6. The mapped row still expects 19, because the count follows the bytes read and not
    // the shorter IPv4 form returned.
    size_t consumed;
  };
  const Case cases[] = {
      {{0x01, 0x7f, 0, 0, 1, 0x00, 0x35}, "127.0.0.1", 53, 7},
      {{0x01, 0x7f, 0, 0, 1, 0x00, 0x35, 0xde, 0xad}, "127.0.0.1", 53, 7},  // payload after it
      {{0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x35}, "2001:db8::1", 53, 19},
      // An IPv4-mapped IPv6 address reads back as IPv4.
      {{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7, 0x1f, 0x90}, "198.51.100.7", 8080, 19},
  };
  for (const auto& c : cases) {
    auto parsed = parseSOCKSAddress(c.input);
    ASSERT_TRUE(parsed.ok()) << c.address;
    EXPECT_EQ(parsed->address, *netaddr::Address::parse(c.address));
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->consumed, c.consumed);
  }
}

TEST(SocksAddressTest, RefusesEmptyTruncatedDomainAndPortZero) {
  // One byte short of the 19 needed. The last byte is set so that the final two would read as port
  // 53, which leaves the length, not a zero port, as the reason for refusal.
  Bytes v6Short(18, 0);  // ATYP 4 and only 17 more bytes
  v6Short[0] = 0x04;
  v6Short[17] = 0x35;
  const Bytes cases[] = {
      {},
      {0x01, 0x7f, 0, 0, 1, 0x00, 0x00},            // port 0
      {0x01, 0x7f, 0, 0, 1, 0x00},                  // short IPv4
      v6Short,                                      // short IPv6
      {0x03, 4, 'h', 'o', 's', 't', 0x00, 0x50},    // domain name
      {0x00, 0x7f, 0, 0, 1, 0x00, 0x35},            // unknown ATYP
      {0x05, 0x7f, 0, 0, 1, 0x00, 0x35},
  };
  for (const auto& input : cases) {
    auto parsed = parseSOCKSAddress(input);
    ASSERT_FALSE(parsed.ok()) << input.size();
    // All refusals share one text, so a caller can't tell a short packet from an unsupported
    // address type.
    EXPECT_EQ(parsed.error().text(), "invalid or unsupported captured packet");
  }
}

TEST(SocksHandshakeTest, GreetingOffersOnlyUsernamePassword) {
  // Version 5, a count of one method, then method 2. Offering a second method would change both
  // the count and the length.
  EXPECT_EQ(Bytes(kSocksGreeting.begin(), kSocksGreeting.end()), (Bytes{0x05, 0x01, 0x02}));
}

TEST(SocksHandshakeTest, AcceptsOnlyTheUsernamePasswordMethod) {
  struct Case {
    Bytes reply;
    bool ok;
  };
  // Method 0 (no authentication) is refused although it is valid SOCKS5, since the greeting never
  // offered it; 0xff is the server accepting none. The one-byte and empty replies need a length
  // check before either byte is read.
  const Case cases[] = {
      {{0x05, 0x02}, true}, {{0x05, 0x00}, false}, {{0x05, 0xff}, false},
      {{0x04, 0x02}, false}, {{0x05}, false},      {{}, false},
  };
  for (const auto& c : cases) {
    auto checked = checkMethodSelection(c.reply);
    EXPECT_EQ(checked.ok(), c.ok) << c.reply.size();
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "core bridge requires authentication");
    }
  }
}

TEST(SocksHandshakeTest, AuthenticationRequestCarriesBothCredentialsWithTheirLengths) {
  auto request = socksAuthRequest("ab", "xyz");
  ASSERT_TRUE(request.ok());
  // The leading 0x01 is the version of the username/password exchange, not the SOCKS version 5.
  EXPECT_EQ(*request, (Bytes{0x01, 2, 'a', 'b', 3, 'x', 'y', 'z'}));

  const std::string longest(255, 'u');
  auto full = socksAuthRequest(longest, longest);
  ASSERT_TRUE(full.ok());
  // The 3 is the version byte plus two length bytes, 513 bytes in total. The password length
  // therefore sits at index 257, after the version, the user length and 255 user bytes.
  ASSERT_EQ(full->size(), 3u + 255 + 255);
  EXPECT_EQ((*full)[1], 255);
  EXPECT_EQ((*full)[2 + 255], 255);
}

TEST(SocksHandshakeTest, RefusesEmptyOrOverlongCredentials) {
  // Each length travels in one byte, so 255 is the longest that fits; 256 would wrap to 0. The
  // last pair shows that a password of allowed length doesn't rescue an overlong user name.
  const std::string ok(255, 'a'), tooLong(256, 'a');
  const std::pair<std::string, std::string> cases[] = {{"", "p"}, {"u", ""}, {tooLong, "p"}, {"u", tooLong},
                                                        {tooLong, ok}};
  for (const auto& [user, pass] : cases) {
    auto request = socksAuthRequest(user, pass);
    ASSERT_FALSE(request.ok()) << user.size() << "/" << pass.size();
    EXPECT_EQ(request.error().text(), "invalid bridge authentication");
  }
}

TEST(SocksHandshakeTest, AcceptsOnlyAuthenticationSuccess) {
  struct Case {
    Bytes reply;
    bool ok;
  };
  // Success needs both version 1 and status 0. The row 0x05 0x00 has a good status but carries the
  // SOCKS version, so it is refused.
  const Case cases[] = {{{0x01, 0x00}, true}, {{0x01, 0xff}, false}, {{0x05, 0x00}, false},
                        {{0x01, 0x01}, false}, {{0x01}, false}};
  for (const auto& c : cases) {
    auto checked = checkAuthReply(c.reply);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "core bridge authentication failed");
    }
  }
}

TEST(SocksHandshakeTest, RequestIsHeaderThenEncodedDestination) {
  auto destination = socksAddress(*netaddr::Address::parse("192.0.2.10"), 80);
  EXPECT_EQ(socksRequest(kSocksCommandConnect, destination.bytes()),
            (Bytes{0x05, 0x01, 0x00, 0x01, 192, 0, 2, 10, 0x00, 0x50}));
  // The encoder has to accept port 0, which the parser refuses: an all-zero endpoint in a UDP
  // association request means the client doesn't state where it will send from.
  auto any = socksAddress(*netaddr::Address::parse("0.0.0.0"), 0);
  EXPECT_EQ(socksRequest(kSocksCommandUdpAssociate, any.bytes()), (Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(SocksHandshakeTest, ReplyHeaderTellsHowMuchFollowsOrWhyItIsRefused) {
  struct Case {
    Bytes header;
    size_t follows;  // 0: refused
    const char* error;
  };
  // Four header bytes decide how many more to read: 4 + 2 = 6 for IPv4, 16 + 2 = 18 for IPv6. A
  // wrong version, a non-zero status or reserved byte, or a short header gives the "rejected"
  // text; an address type that can't be used gives the "endpoint" text.
  const Case cases[] = {
      {{0x05, 0x00, 0x00, 0x01}, 6, ""},
      {{0x05, 0x00, 0x00, 0x04}, 18, ""},
      {{0x05, 0x05, 0x00, 0x01}, 0, "core bridge request rejected"},  // connection refused
      {{0x05, 0x07, 0x00, 0x01}, 0, "core bridge request rejected"},
      {{0x04, 0x00, 0x00, 0x01}, 0, "core bridge request rejected"},
      {{0x05, 0x00, 0x01, 0x01}, 0, "core bridge request rejected"},
      {{0x05, 0x00, 0x00}, 0, "core bridge request rejected"},
      {{0x05, 0x00, 0x00, 0x03}, 0, "invalid core bridge endpoint"},  // domain name
      {{0x05, 0x00, 0x00, 0x00}, 0, "invalid core bridge endpoint"},
  };
  for (const auto& c : cases) {
    auto header = socksReplyHeader(c.header);
    // Zero can mark a refusal because an accepted header is followed by at least six bytes.
    if (c.follows) {
      ASSERT_TRUE(header.ok());
      EXPECT_EQ(*header, c.follows);
    } else {
      ASSERT_FALSE(header.ok());
      EXPECT_EQ(header.error().text(), c.error);
    }
  }
}

TEST(SocksHandshakeTest, ReplyEndpointIsUnmappedAndNotChecked) {
  // The input starts at the address itself; the type byte was already read with the header and is
  // passed separately.
  const Bytes v4{127, 0, 0, 1, 0x00, 0x00};
  auto bound = socksReplyEndpoint(kSocksAtypIPv4, v4);
  EXPECT_EQ(bound.address, *netaddr::Address::parse("127.0.0.1"));
  EXPECT_EQ(bound.port, 0) << "port 0 is passed on; the caller decides";
  // Port 0x2af8 is 42 * 256 + 248 = 11000.
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0x2a, 0xf8};
  bound = socksReplyEndpoint(kSocksAtypIPv6, mapped);
  EXPECT_EQ(bound.address, *netaddr::Address::parse("127.0.0.1"));
  EXPECT_EQ(bound.port, 11000);
  // No error object is returned here, so a consumed count of 0 is how a caller notices short
  // input: six bytes where IPv6 needs 18.
  EXPECT_EQ(socksReplyEndpoint(kSocksAtypIPv6, v4).consumed, 0u) << "too short";
}

}  // namespace
}  // namespace velnor
