// IP addresses and prefixes with strict parsing and canonical text (dotted
// IPv4, RFC 5952 IPv6).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velnor {

namespace netaddr {

// An IPv4 or IPv6 address, an IPv6 one possibly with a zone. A
// default-constructed Address is invalid and matches nothing.
class Address {
 public:
  Address() = default;
  static Address v4(std::array<uint8_t, 4> bytes);
  static Address v6(const std::array<uint8_t, 16>& bytes, std::string zone = {});
  // 4 bytes: IPv4; 16 bytes: IPv6; anything else: invalid.
  static Address fromBytes(std::span<const uint8_t> bytes);
  // Dotted IPv4 (no leading zeros) or IPv6 text with an optional "%zone".
  static std::optional<Address> parse(std::string_view text);

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  int bitLen() const { return bits_; }
  bool is4In6() const;
  bool isUnspecified() const;
  bool isMulticast() const;  // also an IPv4-mapped multicast address
  bool isLoopback() const;   // also an IPv4-mapped loopback address
  const std::string& zone() const { return zone_; }
  // The IPv4 address inside an IPv4-mapped one; others unchanged.
  Address unmap() const;
  Address withoutZone() const;
  // Network order; the first 4 bytes for IPv4.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // Canonical text: dotted IPv4, RFC 5952 IPv6 (IPv4-mapped ones with a
  // dotted tail), "%zone" appended. Empty for an invalid address.
  std::string text() const;

  // Invalid first, then IPv4, then IPv6; numeric within a family; zones last.
  std::strong_ordering operator<=>(const Address& other) const;
  bool operator==(const Address& other) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  int bits_ = 0;
  std::string zone_;
};

// An address with a prefix length; valid when the address is valid, has no
// zone and the length lies within its family.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Address address, int bits) : address_(std::move(address)), bits_(bits) {}
  // "address/length" without zone; the length in plain decimal.
  static std::optional<Prefix> parse(std::string_view text);

  bool valid() const;
  const Address& address() const { return address_; }
  int bits() const { return bits_; }
  // The same prefix with the host bits cleared (invalid stays invalid).
  Prefix masked() const;
  // Same family and the leading `bits` equal; never for zoned addresses.
  bool contains(const Address& address) const;
  // "address/length"; empty when invalid.
  std::string text() const;

  bool operator==(const Prefix& other) const = default;

 private:
  Address address_;
  int bits_ = -1;
};

}  // namespace netaddr

}  // namespace velnor
