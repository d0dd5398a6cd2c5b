// The client side of SOCKS5 (RFC 1928) with username/password authentication
// (RFC 1929) as the relays speak it to the core: the address encoding shared
// by requests and UDP datagram headers, and the handshake messages. Pure
// byte work; the socket side lives in relay_linux.
//
// Only IPv4 and IPv6 addresses are ever produced or accepted (no domain
// names), and only username/password authentication is offered.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "apptraffic/base/netaddr.h"
#include "apptraffic/base/result.h"

namespace velnor {

// Errors of a dial to the core. They stay inside the helper: the relays turn
// them into their own diagnostic texts.
inline constexpr std::string_view kTextCoreConnect = "core bridge connection failed";
inline constexpr std::string_view kTextCapturePaused = "capture was paused";
inline constexpr std::string_view kTextCoreMethod = "core bridge requires authentication";
inline constexpr std::string_view kTextCoreCredentials = "invalid bridge authentication";
inline constexpr std::string_view kTextCoreAuthentication = "core bridge authentication failed";
inline constexpr std::string_view kTextCoreRejected = "core bridge request rejected";
inline constexpr std::string_view kTextCoreEndpoint = "invalid core bridge endpoint";
inline constexpr std::string_view kTextShortWrite = "short write";
// A bad address in a datagram header counts as a bad captured packet.
inline constexpr std::string_view kTextSocksAddressInvalid = "invalid or unsupported captured packet";

inline constexpr uint8_t kSocksVersion = 0x05;
inline constexpr uint8_t kSocksMethodPassword = 0x02;
inline constexpr uint8_t kSocksAuthVersion = 0x01;
inline constexpr uint8_t kSocksCommandConnect = 0x01;
inline constexpr uint8_t kSocksCommandUdpAssociate = 0x03;
inline constexpr uint8_t kSocksAtypIPv4 = 0x01;
inline constexpr uint8_t kSocksAtypIPv6 = 0x04;

inline constexpr size_t kSocksAddressSize4 = 7;
inline constexpr size_t kSocksAddressSize6 = 19;
inline constexpr size_t kSocksMaxCredential = 255;

// Greeting: version 5, one method, username/password.
inline constexpr std::array<uint8_t, 3> kSocksGreeting = {kSocksVersion, 1, kSocksMethodPassword};

// An encoded SOCKS5 address: ATYP, address bytes, big-endian port.
class SocksAddress {
 public:
  SocksAddress() = default;
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  size_t size() const { return size_; }
  bool operator==(const SocksAddress& other) const {
    return size_ == other.size_ && std::equal(bytes_.begin(), bytes_.begin() + size_, other.bytes_.begin());
  }

 private:
  friend SocksAddress socksAddress(const netaddr::Address&, uint16_t);
  std::array<uint8_t, kSocksAddressSize6> bytes_{};
  uint8_t size_ = 0;
};

// Encodes an address (unmapped first: IPv4 gives ATYP 1, IPv6 ATYP 4; an
// IPv6 zone is not encoded). An invalid address encodes as 0.0.0.0.
SocksAddress socksAddress(const netaddr::Address& address, uint16_t port);

struct SocksEndpoint {
  netaddr::Address address;  // unmapped
  uint16_t port = 0;
  size_t consumed = 0;  // 7 or 19
};

// Reads an address starting at ATYP. Refuses an empty input, an ATYP other
// than 1 or 4, a truncated address and port 0.
Result<SocksEndpoint> parseSOCKSAddress(std::span<const uint8_t> bytes);

// The core must pick username/password: exactly 05 02.
Outcome checkMethodSelection(std::span<const uint8_t> reply);

// The authentication request 01 ULEN UNAME PLEN PASSWD in one buffer, which
// the caller wipes once written. Each credential must be 1 to 255 bytes.
Result<std::vector<uint8_t>> socksAuthRequest(std::string_view username, std::string_view password);

// The authentication reply must be exactly 01 00.
Outcome checkAuthReply(std::span<const uint8_t> reply);

// The request 05 CMD 00 followed by the encoded destination.
std::vector<uint8_t> socksRequest(uint8_t command, std::span<const uint8_t> destination);

// The 4-byte reply header VER REP RSV ATYP: how many bytes of bound address
// and port follow (6 or 18).
Result<size_t> socksReplyHeader(std::span<const uint8_t> header);

// The bound address and port that follow a reply header with ATYP `atyp`
// (`rest` holds 6 or 18 bytes). Unmapped; no further check. A short `rest`
// or another ATYP gives an empty endpoint (consumed 0).
SocksEndpoint socksReplyEndpoint(uint8_t atyp, std::span<const uint8_t> rest);

}  // namespace velnor
