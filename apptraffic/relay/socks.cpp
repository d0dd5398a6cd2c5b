/*
 * Encodes and checks the client side of a SOCKS5 exchange without doing any I/O. Callers send the
 * built byte vectors and pass in what they read, first the method selection, then the password
 * reply, then the reply to the request. That last reply is read in two steps, because its length
 * depends on the address type in its fourth byte. Both address parsers check lengths before they
 * share `readEndpoint`, which does no checking itself.
 */
#include "apptraffic/relay/socks.h"

namespace velnor {

SocksAddress socksAddress(const netaddr::Address& address, uint16_t port) {
  SocksAddress out;
  const netaddr::Address plain = address.unmap();
  size_t n = 0;
  if (plain.is6()) {
    out.bytes_[n++] = kSocksAtypIPv6;
    for (uint8_t b : plain.bytes()) out.bytes_[n++] = b;
  } else {
    // IPv4; an invalid address has all-zero bytes, as an unset one had.
    out.bytes_[n++] = kSocksAtypIPv4;
    for (size_t i = 0; i < 4; ++i) out.bytes_[n++] = plain.bytes()[i];
  }
  // Network byte order: port 443 (0x01BB) becomes 0x01, 0xBB.
  out.bytes_[n++] = static_cast<uint8_t>(port >> 8);
  out.bytes_[n++] = static_cast<uint8_t>(port & 0xff);
  out.size_ = static_cast<uint8_t>(n);
  return out;
}

namespace {

// ATYP, then 4 or 16 address bytes, then the port; `bytes` is long enough.
SocksEndpoint readEndpoint(uint8_t atyp, std::span<const uint8_t> body) {
  SocksEndpoint out;
  size_t addressSize = 0;
  if (atyp == kSocksAtypIPv4) {
    addressSize = 4;
    out.address = netaddr::Address::fromBytes(body.first(addressSize));
  } else {
    addressSize = 16;
    out.address = netaddr::Address::fromBytes(body.first(addressSize)).unmap();
  }
  out.port = static_cast<uint16_t>((body[addressSize] << 8) | body[addressSize + 1]);
  // Includes the ATYP byte, although `body` starts after it: 1 + 4 + 2 = 7 for IPv4 and 19 for
  // IPv6.
  out.consumed = 1 + addressSize + 2;
  return out;
}

}  // namespace

Result<SocksEndpoint> parseSOCKSAddress(std::span<const uint8_t> bytes) {
  const Error invalid{std::string(kTextSocksAddressInvalid)};
  if (bytes.empty()) return invalid;
  const uint8_t atyp = bytes[0];
  size_t need = 0;
  if (atyp == kSocksAtypIPv4) {
    need = kSocksAddressSize4;
  } else if (atyp == kSocksAtypIPv6) {
    need = kSocksAddressSize6;
  } else {
    return invalid;
  }
  // Longer input is accepted; `consumed` tells the caller where the bytes after the address begin.
  if (bytes.size() < need) return invalid;
  SocksEndpoint out = readEndpoint(atyp, bytes.subspan(1, need - 1));
  if (out.port == 0) return invalid;
  return out;
}

Outcome checkMethodSelection(std::span<const uint8_t> reply) {
  if (reply.size() != 2 || reply[0] != kSocksVersion || reply[1] != kSocksMethodPassword)
    return Error(std::string(kTextCoreMethod));
  return success();
}

Result<std::vector<uint8_t>> socksAuthRequest(std::string_view username, std::string_view password) {
  // Each length travels in one byte, so the limit must stay within 255 or the casts below would
  // truncate it.
  if (username.empty() || username.size() > kSocksMaxCredential || password.empty() ||
      password.size() > kSocksMaxCredential)
    return Error(std::string(kTextCoreCredentials));
  std::vector<uint8_t> out;
  out.reserve(3 + username.size() + password.size());
  out.push_back(kSocksAuthVersion);
  out.push_back(static_cast<uint8_t>(username.size()));
  out.insert(out.end(), username.begin(), username.end());
  out.push_back(static_cast<uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

Outcome checkAuthReply(std::span<const uint8_t> reply) {
  if (reply.size() != 2 || reply[0] != kSocksAuthVersion || reply[1] != 0x00)
    return Error(std::string(kTextCoreAuthentication));
  return success();
}

std::vector<uint8_t> socksRequest(uint8_t command, std::span<const uint8_t> destination) {
  std::vector<uint8_t> out(3 + destination.size());
  out[0] = kSocksVersion;
  out[1] = command;
  out[2] = 0x00;
  std::copy(destination.begin(), destination.end(), out.begin() + 3);
  return out;
}

// Returns how many bytes are still to be read: the address and port, less the ATYP already
// received as `header[3]`.
Result<size_t> socksReplyHeader(std::span<const uint8_t> header) {
  if (header.size() != 4 || header[0] != kSocksVersion || header[1] != 0x00 || header[2] != 0x00)
    return Error(std::string(kTextCoreRejected));
  if (header[3] == kSocksAtypIPv4) return kSocksAddressSize4 - 1;
  if (header[3] == kSocksAtypIPv6) return kSocksAddressSize6 - 1;
  return Error(std::string(kTextCoreEndpoint));
}

SocksEndpoint socksReplyEndpoint(uint8_t atyp, std::span<const uint8_t> rest) {
  const size_t need = atyp == kSocksAtypIPv4 ? kSocksAddressSize4 - 1 : kSocksAddressSize6 - 1;
  // An unknown type got the IPv6 length above, so it has to be refused here. Failure yields a
  // default endpoint, not an error, and unlike in `parseSOCKSAddress` a zero port is let through.
  if ((atyp != kSocksAtypIPv4 && atyp != kSocksAtypIPv6) || rest.size() < need) return {};
  return readEndpoint(atyp, rest);
}

}  // namespace velnor
