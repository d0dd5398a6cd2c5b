// Node protection: the VPN core's own node endpoints, which must never be
// captured (capturing them would loop the tunnel into itself). The list is
// validated and merged into per-address port ranges once; the packet path
// then answers from sorted ranges, and the capture table receives the same
// ranges as four interval sets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apptraffic/base/result.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

inline constexpr std::string_view kTextNodeProtectionMissing = "节点保护信息缺失";
inline constexpr std::string_view kTextNodeProtectionVersion = "节点保护版本无效";
inline constexpr std::string_view kTextNodeProtectionNodeId = "节点保护标识无效";
inline constexpr std::string_view kTextNodeProtectionEndpoint = "节点保护端点无效";
inline constexpr std::string_view kTextNodeProtectionStale = "节点保护更新已过期";
inline constexpr std::string_view kTextNodeProtectionKernel = "节点保护内核更新失败";

inline constexpr size_t kMaxProtectedNodes = 4096;
inline constexpr size_t kMaxNodeEndpoints = 4096;
inline constexpr uint64_t kMaxNodeProtectionSequence = 9223372036854775807ULL;

struct nodeEndpoint {
  std::string ip;
  uint16_t port = 0;
  std::string protocol;
  uint16_t portEnd = 0;  // 0: a single port

  // Inclusive end of the range.
  uint16_t end() const { return portEnd != 0 ? portEnd : port; }

  static bool fromJson(const Json& j, nodeEndpoint& out);
  Json toJson() const;
  bool operator==(const nodeEndpoint&) const = default;
};

struct protectedNode {
  std::string id;
  std::vector<nodeEndpoint> endpoints;

  static bool fromJson(const Json& j, protectedNode& out);
  Json toJson() const;
  bool operator==(const protectedNode&) const = default;
};

// A merged port range as the packet path looks it up.
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

struct nodeProtectionSnapshot {
  std::string runtimeId;
  std::string revision;
  uint64_t sequence = 0;
  std::vector<protectedNode> nodes;

  // Built by validate(); never serialised.
  // Merged ranges per (canonical address text, protocol), sorted by port.
  std::map<std::pair<std::string, std::string>, std::vector<nodeEndpoint>> ranges;
  // The same ranges keyed by binary address (IPv4 as IPv4-mapped IPv6) and
  // protocol number, for the packet path.
  struct AddressKey {
    std::array<uint8_t, 16> address{};
    uint8_t protocol = 0;
    bool operator==(const AddressKey&) const = default;
  };
  struct AddressKeyHash {
    size_t operator()(const AddressKey& key) const noexcept;
  };
  std::unordered_map<AddressKey, std::vector<PortRange>, AddressKeyHash> portIndex;

  // Number of merged ranges (the status record's endpoint count).
  size_t endpointRanges() const;

  static bool fromJson(const Json& j, nodeProtectionSnapshot& out);
  // Only the wire fields.
  Json toJson() const;
};

// Checks every field and fills `ranges` and `portIndex`. A missing snapshot
// fails like a bad version. On failure the snapshot is left as it was.
Outcome validate(nodeProtectionSnapshot* snapshot);

// Whether the snapshot protects a flow to `destination` (4 or 16 address
// bytes; an IPv4-mapped IPv6 address counts as its IPv4 address), port and
// protocol number. Only TCP (6) and UDP (17) are protected; the source plays
// no part. False without a snapshot.
bool permits(const nodeProtectionSnapshot* snapshot, std::span<const uint8_t> destination, uint16_t destinationPort,
             uint8_t protocol);

// Whether `update` may replace `installed`.
bool accepts(const nodeProtectionSnapshot* installed, const nodeProtectionSnapshot& update, bool runtimeChangeAllowed);

// The four set names with their element texts in ascending byte order; all
// four present and empty without a snapshot.
std::map<std::string, std::vector<std::string>> values(const nodeProtectionSnapshot* snapshot);

struct NodeProtectionNft {
  std::string sets;   // set definitions
  std::string rules;  // rule lines, ahead of system protection's
};
NodeProtectionNft nftables(const nodeProtectionSnapshot* snapshot, uint32_t bypassMark);

// Script for "nft -f -" that replaces the four sets' contents in `table`.
std::string nftUpdate(const nodeProtectionSnapshot* snapshot, std::string_view table);

// Canonical text of an address: IPv4-mapped IPv6 as dotted IPv4, other IPv6
// in the RFC 5952 form. `address` holds 16 bytes, IPv4 mapped.
std::string canonicalAddressText(const std::array<uint8_t, 16>& address);

// --- Updates -----------------------------------------------------------
// The engine holds the installed record and the retired runtime ids and runs
// the nft tool; the decisions are made here, without side effects.

// An independent, validated copy of an incoming snapshot, made by encoding
// and decoding it. Errors: missing, decoding, validation.
Result<std::shared_ptr<const nodeProtectionSnapshot>> copyNodeProtection(const nodeProtectionSnapshot* update);

struct NodeProtectionPlan {
  // The validated copy to install once the kernel update (if any) succeeded.
  std::shared_ptr<const nodeProtectionSnapshot> install;
  // When capture is installed: the script to run with "nft -f -" (1 s limit)
  // before installing; a failure there is kTextNodeProtectionKernel and
  // nothing changes. Empty while capture is not installed.
  std::string nftScript;
  // Runtime id to add to the retired set when installing; empty for none.
  std::string retire;
};

// Decides an update of node protection: refused as stale (retired runtime id,
// or `accepts` refusing; a runtime change is allowed when paused or not
// active), or a plan. `copy` comes from copyNodeProtection.
Result<NodeProtectionPlan> planNodeProtectionUpdate(std::shared_ptr<const nodeProtectionSnapshot> copy,
                                                    const nodeProtectionSnapshot* installed,
                                                    const std::set<std::string>& retired, bool active, bool paused,
                                                    std::string_view table);

// Whether a snapshot's node protection is an older sequence of the installed
// runtime and revision, which prepare skips without an error.
bool olderThanInstalled(const nodeProtectionSnapshot* installed, const nodeProtectionSnapshot& incoming);

}  // namespace velnor
