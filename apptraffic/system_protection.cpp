#include "apptraffic/system_protection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace velnor {

namespace netaddr {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool parseBits(std::string_view text, int& bits) {
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  bits = value;
  return true;
}

}  // namespace

Address Address::v4(std::array<uint8_t, 4> bytes) {
  Address a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  a.bits_ = 32;
  return a;
}

Address Address::v6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  Address a;
  a.bytes_ = bytes;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

Address Address::fromBytes(std::span<const uint8_t> bytes) {
  Address a;
  if (bytes.size() != 4 && bytes.size() != 16) return a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  a.bits_ = static_cast<int>(bytes.size()) * 8;
  return a;
}

std::optional<Address> Address::parse(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string zone;
  size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    zone = std::string(text.substr(percent + 1));
    text = text.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  std::string plain(text);
  if (plain.find(':') == std::string::npos) {
    if (percent != std::string_view::npos) return std::nullopt;
    std::array<uint8_t, 4> b{};
    if (::inet_pton(AF_INET, plain.c_str(), b.data()) != 1) return std::nullopt;
    return v4(b);
  }
  std::array<uint8_t, 16> b{};
  if (::inet_pton(AF_INET6, plain.c_str(), b.data()) != 1) return std::nullopt;
  return v6(b, std::move(zone));
}

bool Address::is4In6() const {
  return is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

bool Address::isUnspecified() const {
  if (!valid()) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + bits_ / 8, [](uint8_t b) { return b == 0; });
}

bool Address::isMulticast() const {
  Address a = unmap();
  if (a.is4()) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.is6() && a.bytes_[0] == 0xff;
}

bool Address::isLoopback() const {
  Address a = unmap();
  if (a.is4()) return a.bytes_[0] == 127;
  if (!a.is6()) return false;
  for (size_t i = 0; i < 15; ++i)
    if (a.bytes_[i] != 0) return false;
  return a.bytes_[15] == 1;
}

Address Address::unmap() const {
  if (!is4In6()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

Address Address::withoutZone() const {
  Address a = *this;
  a.zone_.clear();
  return a;
}

std::string Address::text() const {
  char buf[64];
  if (is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return buf;
  }
  if (!is6()) return {};
  std::string out;
  if (is4In6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    out = buf;
  } else {
    uint16_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of two or more zero words (the first of equal runs)
    // becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (words[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && words[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      std::snprintf(buf, sizeof buf, "%x", words[i]);
      out += buf;
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering Address::operator<=>(const Address& other) const {
  if (auto c = bits_ <=> other.bits_; c != 0) return c;
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_ <=> other.zone_;
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = Address::parse(text.substr(0, slash));
  int bits = 0;
  if (!address || !address->zone().empty() || !parseBits(text.substr(slash + 1), bits)) return std::nullopt;
  if (bits > address->bitLen()) return std::nullopt;
  return Prefix(*address, bits);
}

bool Prefix::valid() const {
  return address_.valid() && address_.zone().empty() && bits_ >= 0 && bits_ <= address_.bitLen();
}

Prefix Prefix::masked() const {
  if (!valid()) return *this;
  std::array<uint8_t, 16> b = address_.bytes();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits_ - i * 8, 0, 8);
    b[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  Address a = address_.is4() ? Address::v4({b[0], b[1], b[2], b[3]}) : Address::v6(b);
  return Prefix(a, bits_);
}

bool Prefix::contains(const Address& address) const {
  if (!valid() || !address.valid() || !address.zone().empty() || address.bitLen() != address_.bitLen()) return false;
  const auto& a = address.bytes();
  const auto& p = address_.bytes();
  int full = bits_ / 8;
  for (int i = 0; i < full; ++i)
    if (a[static_cast<size_t>(i)] != p[static_cast<size_t>(i)]) return false;
  int rest = bits_ % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff00 >> rest);
  return (a[static_cast<size_t>(full)] & mask) == (p[static_cast<size_t>(full)] & mask);
}

std::string Prefix::text() const {
  if (!valid()) return {};
  return address_.text() + "/" + std::to_string(bits_);
}

}  // namespace netaddr

using netaddr::Address;
using netaddr::Prefix;

Outcome systemProtection::normalize() {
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

  if (Networks.size() > kMaxProtectedNetworks || DNS.size() > kMaxProtectedDNS ||
      Programs.size() > kMaxProtectedPrograms)
    return Error(std::string(kTextProtectionTooLarge));
  return success();
}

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

SystemProtectionNft nftables(const systemProtection* record) {
  auto values = nftValues(record);
  SystemProtectionNft nft;
  for (auto name : kSystemProtectionSets) {
    const auto& elements = values[std::string(name)];
    nft.sets += " set ";
    nft.sets += name;
    nft.sets += " { type ";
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
