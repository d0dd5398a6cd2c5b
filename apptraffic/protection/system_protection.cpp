/*
 * Brings a record of networks, resolvers and programs into one canonical form and answers from it
 * in two ways: yes or no for a flow, and text for nftables. normalize() belongs first, since it
 * builds the ranges permits() searches and fixes the order in which nftValues() lists elements, on
 * which the set text, the update script and the fingerprint rest. The other functions only read
 * the record and accept null. The fixed ports appear both in permits() and in the rule lines of
 * nftables(), so a change to one needs the same change in the other.
 */
#include "apptraffic/protection/system_protection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace velnor {

using netaddr::Address;
using netaddr::Prefix;

Outcome systemProtection::normalize() {
  // Cleared before the first possible failure, so a record refused for a bad network is not left
  // with ranges from an earlier call.
  ranges = {};
  std::map<std::string, Prefix> networks;  // keyed by text: unique and in byte order
  for (const Prefix& network : Networks) {
    if (!network.valid() || network.bits() == 0) return Error(std::string(kTextProtectionBadNetwork));
    Prefix m = network.masked();
    networks.emplace(m.text(), m);
  }
  Networks.clear();
  for (auto& [text, network] : networks) Networks.push_back(network);

  std::set<Address> resolvers;
  for (const Address& address : DNS) {
    // Unmapped first, so that a mapped unspecified or multicast address is
    // refused like its IPv4 form.
    Address a = address.unmap().withoutZone();
    if (!a.valid() || a.isUnspecified() || a.isMulticast()) continue;
    resolvers.insert(a);
  }
  DNS.assign(resolvers.begin(), resolvers.end());

  ranges = {};
  for (const Prefix& network : Networks) {
    ProtectedRanges::Bytes first = network.address().bytes(), last = first;
    int width = network.address().bitLen() / 8;
    for (int i = 0; i < width; ++i) {
      int keep = std::clamp(network.bits() - i * 8, 0, 8);
      last[static_cast<size_t>(i)] |= static_cast<uint8_t>(0xff >> keep);
    }
    (network.address().is4() ? ranges.v4 : ranges.v6).emplace_back(first, last);
  }
  for (auto* list : {&ranges.v4, &ranges.v6}) {
    std::sort(list->begin(), list->end());
    std::vector<std::pair<ProtectedRanges::Bytes, ProtectedRanges::Bytes>> merged;
    for (const auto& range : *list) {
      if (!merged.empty() && range.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, range.second);
      } else {
        merged.push_back(range);
      }
    }
    *list = std::move(merged);
  }
  ranges.built = true;

  // Counted after duplicates and unusable resolvers are gone, so these do not use up the limits.
  if (Networks.size() > kMaxProtectedNetworks || DNS.size() > kMaxProtectedDNS ||
      Programs.size() > kMaxProtectedPrograms)
    return Error(std::string(kTextProtectionTooLarge));
  return success();
}

// The port rules come before the null test, so they hold even without a record. Port 53 is matched
// as destination, for queries going out; the remote-session ports are matched as source, for
// replies of a server on this machine.
bool permits(const systemProtection* record, const Address& destination, uint8_t protocol, uint16_t sourcePort,
             uint16_t destinationPort) {
  constexpr uint8_t kTCP = 6, kUDP = 17;
  if (destinationPort == 53 && (protocol == kTCP || protocol == kUDP)) return true;
  if (protocol == kTCP && (sourcePort == 22 || sourcePort == 3389 || sourcePort == 5900)) return true;
  if (protocol == kUDP && sourcePort == 3389) return true;
  if (record == nullptr) return false;
  if (record->ranges.built) {
    if (!destination.valid() || !destination.zone().empty()) return false;
    const auto& list = destination.is4() ? record->ranges.v4 : record->ranges.v6;
    const auto& bytes = destination.bytes();
    // The last range that starts at or before the destination.
    auto after = std::upper_bound(list.begin(), list.end(), bytes,
                                  [](const ProtectedRanges::Bytes& b, const auto& range) { return b < range.first; });
    return after != list.begin() && bytes <= std::prev(after)->second;
  }
  for (const Prefix& network : record->Networks)
    if (network.contains(destination)) return true;
  return false;
}

bool permits(const systemProtection* record, std::span<const uint8_t> destination, uint8_t protocol,
             uint16_t sourcePort, uint16_t destinationPort) {
  return permits(record, Address::fromBytes(destination), protocol, sourcePort, destinationPort);
}

std::map<std::string, std::vector<std::string>> nftValues(const systemProtection* record) {
  std::map<std::string, std::vector<std::string>> values;
  // Indexing creates an empty list under each name, so a null record still yields all four sets.
  for (auto name : kSystemProtectionSets) values[std::string(name)];
  if (record == nullptr) return values;
  for (const Prefix& network : record->Networks)
    values[network.address().is4() ? "system_lan4" : "system_lan6"].push_back(network.text());
  for (const Address& address : record->DNS)
    values[address.is4() ? "system_dns4" : "system_dns6"].push_back(address.text());
  return values;
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// Only the set text depends on the record. The rules refer to the sets by name, so nftUpdate() can
// change what they match without touching them.
SystemProtectionNft nftables(const systemProtection* record) {
  auto values = nftValues(record);
  SystemProtectionNft nft;
  for (auto name : kSystemProtectionSets) {
    const auto& elements = values[std::string(name)];
    nft.sets += " set ";
    nft.sets += name;
    nft.sets += " { type ";
    // The address type follows from the last character of the set name, so a new set name has to
    // end in 4 or 6 accordingly.
    nft.sets += name.back() == '4' ? "ipv4_addr" : "ipv6_addr";
    nft.sets += "; flags interval; auto-merge;";
    if (!elements.empty()) {
      nft.sets += " elements = { ";
      nft.sets += join(elements, ", ");
      nft.sets += " };";
    }
    nft.sets += " }\n";
  }
  nft.rules =
      "  meta l4proto { tcp, udp } th dport 53 return\n"
      "  tcp sport { 22, 3389, 5900 } return\n"
      "  udp sport 3389 return\n"
      "  ip daddr @system_lan4 return\n"
      "  ip6 daddr @system_lan6 return\n"
      "  meta l4proto { tcp, udp } th dport 53 ip daddr @system_dns4 return\n"
      "  meta l4proto { tcp, udp } th dport 53 ip6 daddr @system_dns6 return\n";
  return nft;
}

// Each set is flushed before it is filled, so elements no longer in the record disappear, and a
// set without elements simply stays empty. nft applies a script as one transaction, so packets do
// not meet a half-filled set.
std::string nftUpdate(const systemProtection* record, std::string_view table) {
  auto values = nftValues(record);
  std::string script;
  for (auto name : kSystemProtectionSets) {
    const auto& elements = values[std::string(name)];
    script += "flush set inet ";
    script += table;
    script += ' ';
    script += name;
    script += '\n';
    if (!elements.empty()) {
      script += "add element inet ";
      script += table;
      script += ' ';
      script += name;
      script += " { ";
      script += join(elements, ", ");
      script += " }\n";
    }
  }
  return script;
}

// Relies on normalize() having ordered networks and resolvers; otherwise the same content in
// another order would give a different text.
std::string fingerprint(const systemProtection* record) {
  if (record == nullptr) return {};
  std::vector<std::string> programs;
  for (const auto& [path, protectedFlag] : record->Programs) programs.push_back(path);  // map keys: byte order
  return nftables(record).sets + join(programs, "\n");
}

bool protectedPrivatePrefix(const Prefix& prefix) {
  static const Prefix kPrivate[] = {
      *Prefix::parse("10.0.0.0/8"),    *Prefix::parse("172.16.0.0/12"), *Prefix::parse("192.168.0.0/16"),
      *Prefix::parse("100.64.0.0/10"), *Prefix::parse("fc00::/7"),      *Prefix::parse("fe80::/10"),
  };
  for (const Prefix& range : kPrivate)
    if (range.contains(prefix.address()) && prefix.bits() >= range.bits()) return true;
  return false;
}

// The first matching word wins, so the order of the tests matters: a text with both "lease" and
// "discovery" gives health_timeout. Matching is case-sensitive, and a text with none of the words
// gives capture_failed.
std::string protectionFailureReason(std::string_view text) {
  auto has = [&](std::string_view word) { return text.find(word) != std::string_view::npos; };
  if (text.empty()) return {};
  if (has("removal")) return "capture_release_failed";
  if (has("heartbeat") || has("lease")) return "health_timeout";
  if (has("identity")) return "identity_unavailable";
  if (has("discovery") || has("preflight")) return "discovery_failed";
  if (has("update")) return "update_failed";
  return "capture_failed";
}

}  // namespace velnor
