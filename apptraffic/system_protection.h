// System protection: traffic that must keep working as without the VPN (the
// machine's own networks, its DNS resolvers, incoming remote sessions and a
// few remote-access and sync programs). The record is built by discovery,
// put into canonical order once, then only read: per flow by the packet step
// and as four nftables sets plus fixed rule lines in the capture table.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/result.h"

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

inline constexpr std::string_view kTextProtectionBadNetwork = "系统保护禁止默认路由或无效网段";
inline constexpr std::string_view kTextProtectionTooLarge = "系统保护信息超过上限";

inline constexpr size_t kMaxProtectedNetworks = 512;
inline constexpr size_t kMaxProtectedDNS = 64;
inline constexpr size_t kMaxProtectedPrograms = 16;

// The four named sets, in the order the table lists them.
inline constexpr std::array<std::string_view, 4> kSystemProtectionSets = {"system_lan4", "system_lan6", "system_dns4",
                                                                          "system_dns6"};

// The networks as merged, sorted address ranges per family, so that the
// packet path answers with a binary search.
struct ProtectedRanges {
  using Bytes = std::array<uint8_t, 16>;  // IPv4 in the first 4 bytes
  std::vector<std::pair<Bytes, Bytes>> v4, v6;  // inclusive first, last
  bool built = false;
};

struct systemProtection {
  std::vector<netaddr::Prefix> Networks;  // never captured, any protocol
  std::vector<netaddr::Address> DNS;      // the system's resolvers
  std::map<std::string, bool> Programs;   // executable path -> protected

  // Built by normalize() from Networks; without it permits() scans Networks.
  ProtectedRanges ranges;

  // Checks the record and rewrites it into canonical order: networks masked,
  // unique and sorted by text; DNS addresses unmapped, zone-free, unique and
  // in address order, unusable ones dropped. Fails with
  // kTextProtectionBadNetwork for an invalid or default network and with
  // kTextProtectionTooLarge beyond 512 networks, 64 resolvers or 16 programs
  // (the record is rewritten even then, but must not be installed).
  Outcome normalize();
};

// Whether a flow is protected by the fixed port rules or by a network of the
// record. `record` may be null (no discovery yet).
bool permits(const systemProtection* record, const netaddr::Address& destination, uint8_t protocol,
             uint16_t sourcePort, uint16_t destinationPort);
// The same for a raw destination of 4 (IPv4) or 16 (IPv6) bytes.
bool permits(const systemProtection* record, std::span<const uint8_t> destination, uint8_t protocol,
             uint16_t sourcePort, uint16_t destinationPort);

// Set name -> element texts in record order; all four names always present.
std::map<std::string, std::vector<std::string>> nftValues(const systemProtection* record);

struct SystemProtectionNft {
  std::string sets;   // four set definitions, one line each
  std::string rules;  // seven rule lines for the output chain
};
SystemProtectionNft nftables(const systemProtection* record);

// Script for "nft -f -" that replaces the four sets' contents in `table`.
std::string nftUpdate(const systemProtection* record, std::string_view table);

// The set definitions followed by the sorted program paths: equal texts
// install identical sets and protect the same programs. Empty for null.
std::string fingerprint(const systemProtection* record);

// Whether the prefix lies in a private range (10/8, 172.16/12, 192.168/16,
// 100.64/10, fc00::/7, fe80::/10) and is at least as long as that range.
bool protectedPrivatePrefix(const netaddr::Prefix& prefix);

// The status record's reason word for a protection error text.
std::string protectionFailureReason(std::string_view text);

}  // namespace velnor
