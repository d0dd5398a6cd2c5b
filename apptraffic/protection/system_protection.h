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

#include "apptraffic/base/netaddr.h"
#include "apptraffic/base/result.h"

namespace velnor {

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
