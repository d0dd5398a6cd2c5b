/*
 * Parses, classifies, orders and prints IP addresses, and does prefix arithmetic on them. Both
 * families share one 16-byte array in network order: IPv4 uses the first 4 bytes and leaves the
 * rest zero, and the bit count tells the families apart. The multicast and loopback tests go
 * through unmap(), so an IPv4-mapped address is judged by the IPv4 address inside it. Prefix works
 * on the same bytes and checks valid() before it masks, matches or prints.
 */
#include "apptraffic/base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velnor {

namespace netaddr {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool parseBits(std::string_view text, int& bits) {
  // Three digits at most keep the value below 1000, so it cannot overflow; the caller checks it
  // against the family's length. "0" passes, "08" does not.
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
  // The other 12 bytes stay zero; equality and ordering compare the whole array and rely on that.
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
    // A bare trailing '%' is an error, not an address without a zone.
    if (zone.empty()) return std::nullopt;
  }
  std::string plain(text);
  if (plain.find(':') == std::string::npos) {
    // Only IPv6 text may carry a zone.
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
  // A zone on the mapped address is dropped here.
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
    // For 2001:db8:0:0:1:0:0:1 both zero runs have length 2 and the first wins, giving
    // "2001:db8::1:0:0:1".
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        // The loop's own ++i makes the last step past the run.
        i += bestLen - 1;
        continue;
      }
      // After "::" the text already ends in ':', so no further separator is added.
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
  // The bit counts 0, 32 and 128 put invalid addresses first, then IPv4, then IPv6.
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
  // Besides being done, a /128 must stop here: full is then 16, one past the end of the array.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff00 >> rest);
  return (a[static_cast<size_t>(full)] & mask) == (p[static_cast<size_t>(full)] & mask);
}

std::string Prefix::text() const {
  if (!valid()) return {};
  return address_.text() + "/" + std::to_string(bits_);
}

}  // namespace netaddr

}  // namespace velnor
