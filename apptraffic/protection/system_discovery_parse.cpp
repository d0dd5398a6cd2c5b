#include "apptraffic/protection/system_discovery_parse.h"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace velnor {

namespace {

using netaddr::Address;
using netaddr::Prefix;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t next = text.find(separator, pos);
    if (next == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next + separator.size();
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A route's string member matched without regard to case (an exact match
// preferred). False when present with another type than string or null.
bool routeMember(const nlohmann::json& route, std::string_view key, std::string& out) {
  const nlohmann::json* found = nullptr;
  for (auto it = route.begin(); it != route.end(); ++it) {
    if (it.key() == key) {
      found = &it.value();
      break;
    }
    if (found == nullptr && equalFold(it.key(), key)) found = &it.value();
  }
  if (found == nullptr || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

std::string_view pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool baseNameIs(std::string_view path, std::string_view expected) { return equalFold(pathBase(path), expected); }

Result<std::vector<DiscoveredRoute>> ipRouteListing(std::string_view output) {
  auto listing = nlohmann::json::parse(output, nullptr, false);
  if (listing.is_discarded() || !listing.is_array()) return Error(std::string(kTextBadMeshRoutes));
  std::vector<DiscoveredRoute> routes;
  for (const auto& route : listing) {
    std::string dst;
    DiscoveredRoute entry;
    if (!route.is_object() || !routeMember(route, "dst", dst) || !routeMember(route, "dev", entry.dev))
      return Error(std::string(kTextBadMeshRoutes));
    if (auto prefix = Prefix::parse(dst)) {
      entry.destination = *prefix;
    } else if (auto address = Address::parse(dst)) {
      entry.destination = Prefix(address->withoutZone(), address->bitLen());
    }  // "default" and other words name no network
    routes.push_back(std::move(entry));
  }
  return routes;
}

std::vector<Prefix> meshRoutedNetworks(const std::vector<DiscoveredRoute>& routes,
                                       const std::map<std::string, bool>& includedNames) {
  std::vector<Prefix> networks;
  for (const DiscoveredRoute& route : routes) {
    auto included = includedNames.find(route.dev);
    if (included == includedNames.end() || !included->second || !route.destination) continue;
    if (protectedPrivatePrefix(*route.destination)) networks.push_back(route.destination->masked());
  }
  return networks;
}

Result<std::vector<Prefix>> meshRouteNetworks(std::string_view output, const std::map<std::string, bool>& includedNames) {
  auto routes = ipRouteListing(output);
  if (!routes) return routes.error();
  return meshRoutedNetworks(*routes, includedNames);
}

std::vector<Address> resolvectlAddresses(std::string_view output, const std::set<int>& includedIndexes) {
  std::vector<Address> addresses;
  for (std::string_view line : split(output, "\n")) {
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view label = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    auto words = fields(label);
    bool counts;
    if (words.size() >= 2 && words[0] == "Link") {
      int index = 0;
      auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), index);
      if (ec != std::errc() || end != words[1].data() + words[1].size()) index = 0;
      counts = index != 0 && includedIndexes.count(index) != 0;
    } else {
      counts = !includedIndexes.empty() && label.substr(0, 6) == "Global";
    }
    if (!counts) continue;
    for (std::string_view word : fields(value))
      if (auto address = Address::parse(word)) addresses.push_back(*address);
  }
  return addresses;
}

Result<std::vector<Address>> resolvConfNameservers(std::string_view content) {
  std::vector<Address> addresses;
  for (std::string_view line : split(content, "\n")) {
    auto words = fields(line);
    if (words.size() < 2 || words[0] != "nameserver") continue;
    auto address = Address::parse(words[1]);
    if (!address) return Error(std::string(kTextBadNameserver));
    if (address->isLoopback()) return Error(std::string(kTextLocalResolver));
    addresses.push_back(*address);
  }
  return addresses;
}

std::string syncthingUserUnit(std::string_view userName) {
  std::string unit = "syncthing@";
  for (char c : userName) {
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '.' || b == '_';
    if (plain) {
      unit += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      unit += hex;
    }
  }
  unit += ".service";
  return unit;
}

Result<std::map<std::string, std::string>> protectedServiceExecutables(
    std::string_view output, const std::map<std::string, std::string>& units) {
  std::map<std::string, std::string> executables;
  for (std::string_view block : split(trim(output), "\n\n")) {
    std::string_view id, loadState, executable;
    for (std::string_view line : split(block, "\n")) {
      if (line.starts_with("Id=")) {
        id = line.substr(3);
      } else if (line.starts_with("LoadState=")) {
        loadState = line.substr(10);
      } else if (line.starts_with("ExecStart=")) {
        size_t path = line.find("path=");
        if (path == std::string_view::npos) continue;
        std::string_view rest = line.substr(path + 5);
        executable = trim(rest.substr(0, rest.find(';')));
      }
    }
    auto unit = units.find(std::string(id));
    if (unit == units.end()) return Error(std::string(kTextUnknownServiceUnit));
    if (loadState == "not-found") continue;
    if (loadState != "loaded" || !executable.starts_with("/") || !baseNameIs(executable, unit->second))
      return Error(std::string(kTextServiceIdentity));
    executables[unit->first] = std::string(executable);
  }
  return executables;
}

Result<std::string> desktopProtectedExecutable(std::string_view content, std::string_view expected) {
  std::string_view section;
  bool seenExec = false;
  std::string_view executable;
  for (std::string_view raw : split(content, "\n")) {
    std::string_view line = trim(raw);
    if (line.starts_with("[")) {
      section = line;
      continue;
    }
    if (section != "[Desktop Entry]" || !line.starts_with("Exec=")) continue;
    // A group may hold a key once; a second Exec= leaves it open which one a
    // launcher would use.
    if (seenExec) return Error(std::string(kTextDesktopEntryDuplicate));
    seenExec = true;
    std::string_view value = trim(line.substr(5));
    if (value.starts_with("\"")) {
      size_t close = value.find('"', 1);
      if (close != std::string_view::npos) executable = value.substr(1, close - 1);
    } else {
      auto words = fields(value);
      if (!words.empty()) executable = words[0];
    }
  }
  bool named = !executable.empty() && baseNameIs(executable, expected);
  if (named && (executable == expected || executable.starts_with("/"))) return std::string(executable);
  return Error(std::string(kTextDesktopEntryPath));
}

}  // namespace velnor
