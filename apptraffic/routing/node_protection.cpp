/*
 * Checks lists of node endpoints, answers whether a destination belongs to one of them, and
 * renders them as nft sets and rules that mark matching connections to bypass. validate has to run
 * before the rest is useful: it builds `ranges`, which the nft text comes from, and `portIndex`,
 * which permits searches. For an update, copyNodeProtection makes a validated copy and
 * planNodeProtectionUpdate decides from that copy whether it may replace the installed snapshot.
 * IPv4 addresses are looked up as mapped 16-byte keys but written to nft as plain IPv4 text.
 */
#include "apptraffic/routing/node_protection.h"

#include "apptraffic/base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velnor {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Uppercase digits are refused, so an id has one spelling and the plain string comparisons in
// accepts and planNodeProtectionUpdate are enough.
bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class T>
Json listJson(const std::vector<T>& list) {
  Json j = Json::array();
  for (const auto& item : list) j.push_back(item.toJson());
  return j;
}

// An IPv4 address becomes ten zero bytes, ff ff and its own four bytes. parseAddress and permits
// must both build this form, or IPv4 lookups in portIndex would miss.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses an IPv4 or IPv6 address without a zone into 16 bytes, IPv4 mapped.
bool parseAddress(const std::string& text, std::array<uint8_t, 16>& out) {
  auto address = netaddr::Address::parse(text);
  // The 16-byte key has no room for a zone, so a zoned address is refused rather than matched on
  // every interface.
  if (!address || !address->zone().empty()) return false;
  if (address->is4()) {
    out = {};
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
    std::copy_n(address->bytes().begin(), 4, out.begin() + 12);
  } else {
    out = address->bytes();
  }
  return true;
}

// Judged on the unmapped address: ::ffff:0.0.0.0 and ::ffff:224.0.0.1 are the
// IPv4 addresses they stand for.
bool isUnspecifiedOrMulticast(const std::array<uint8_t, 16>& a) {
  auto address = netaddr::Address::v6(a).unmap();
  return address.isUnspecified() || address.isMulticast();
}

// Anything but "tcp" counts as UDP, which holds because validate admits these two protocols only.
std::string_view setName(bool v6, std::string_view protocol) {
  if (protocol == "tcp") return v6 ? "node6_tcp" : "node4_tcp";
  return v6 ? "node6_udp" : "node4_udp";
}

struct SetKind {
  std::string_view name;
  std::string_view addressType;
  std::string_view family;
  std::string_view protocol;
};

// The names must equal those setName returns. values would otherwise file elements under a name
// that nftables and nftUpdate, which walk this table, do not print.
constexpr std::array<SetKind, 4> kSets = {{
    {"node4_tcp", "ipv4_addr", "ip", "tcp"},
    {"node6_tcp", "ipv6_addr", "ip6", "tcp"},
    {"node4_udp", "ipv4_addr", "ip", "udp"},
    {"node6_udp", "ipv6_addr", "ip6", "udp"},
}};

std::string joined(const std::vector<std::string>& elements) {
  std::string out;
  for (const auto& e : elements) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

std::string hexMark(uint32_t mark) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mark);
  return buf;
}

// The replace handler keeps dump from throwing on a string that is not valid UTF-8.
std::string nodesJson(const nodeProtectionSnapshot& s) {
  return listJson(s.nodes).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool nodeEndpoint::fromJson(const Json& j, nodeEndpoint& out) {
  return json_field::onlyKeys(j, {"ip", "port", "protocol", "port_end"}) && json_field::read(j, "ip", out.ip) &&
         json_field::read(j, "port", out.port) && json_field::read(j, "protocol", out.protocol) &&
         json_field::read(j, "port_end", out.portEnd);
}

Json nodeEndpoint::toJson() const {
  Json j = Json::object();
  j["ip"] = ip;
  j["port"] = port;
  j["protocol"] = protocol;
  if (portEnd != 0) j["port_end"] = portEnd;
  return j;
}

bool protectedNode::fromJson(const Json& j, protectedNode& out) {
  return json_field::onlyKeys(j, {"node_id", "endpoints"}) && json_field::read(j, "node_id", out.id) &&
         json_field::readList(j, "endpoints", out.endpoints);
}

Json protectedNode::toJson() const {
  Json j = Json::object();
  j["node_id"] = id;
  j["endpoints"] = listJson(endpoints);
  return j;
}

size_t nodeProtectionSnapshot::AddressKeyHash::operator()(const AddressKey& key) const noexcept {
  // FNV-1a over the 17 key bytes.
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : key.address) h = (h ^ b) * 1099511628211ULL;
  h = (h ^ key.protocol) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

// Counts merged ranges, not listed endpoints: ports 80 and 81 of one address and protocol count
// once. Zero until validate has filled `ranges`.
size_t nodeProtectionSnapshot::endpointRanges() const {
  size_t n = 0;
  for (const auto& [key, list] : ranges) n += list.size();
  return n;
}

// Fills the wire fields only. `ranges` and `portIndex` stay as they were, so validate has to
// follow.
bool nodeProtectionSnapshot::fromJson(const Json& j, nodeProtectionSnapshot& out) {
  return json_field::onlyKeys(j, {"runtime_id", "revision", "sequence", "nodes"}) &&
         json_field::read(j, "runtime_id", out.runtimeId) && json_field::read(j, "revision", out.revision) &&
         json_field::read(j, "sequence", out.sequence) && json_field::readList(j, "nodes", out.nodes);
}

Json nodeProtectionSnapshot::toJson() const {
  Json j = Json::object();
  j["runtime_id"] = runtimeId;
  j["revision"] = revision;
  j["sequence"] = sequence;
  j["nodes"] = listJson(nodes);
  return j;
}

std::string canonicalAddressText(const std::array<uint8_t, 16>& a) { return netaddr::Address::v6(a).unmap().text(); }

// Stops at the first failure. `nodes` keeps the spelling it came with, since canonical addresses
// go into the derived maps only. An empty node list is valid and gives empty maps.
Outcome validate(nodeProtectionSnapshot* s) {
  const Error version{std::string(kTextNodeProtectionVersion)};
  if (!s || !isLowerHex(s->runtimeId, 32) || !isLowerHex(s->revision, 64)) return version;
  if (s->sequence < 1 || s->sequence > kMaxNodeProtectionSequence || s->nodes.size() > kMaxProtectedNodes)
    return version;

  struct Collected {
    std::array<uint8_t, 16> address;
    std::vector<nodeEndpoint> list;
  };
  // Keyed by canonical address text and protocol across all nodes, so that two spellings of one
  // address, or two nodes sharing it, meet in one slot and their ports can merge.
  std::map<std::pair<std::string, std::string>, Collected> collected;
  size_t count = 0;
  for (const auto& node : s->nodes) {
    if (!isLowerHex(node.id, 64)) return Error(std::string(kTextNodeProtectionNodeId));
    for (const auto& e : node.endpoints) {
      std::array<uint8_t, 16> address{};
      // The count runs over all nodes and includes duplicates; exactly kMaxNodeEndpoints still
      // pass. parseAddress must come before the next test, which reads the bytes it fills.
      if (++count > kMaxNodeEndpoints || !parseAddress(e.ip, address) || isUnspecifiedOrMulticast(address) ||
          e.port == 0 || (e.portEnd != 0 && e.portEnd < e.port) || (e.protocol != "tcp" && e.protocol != "udp"))
        return Error(std::string(kTextNodeProtectionEndpoint));
      nodeEndpoint canonical = e;
      canonical.ip = canonicalAddressText(address);
      auto& slot = collected[{canonical.ip, e.protocol}];
      slot.address = address;
      slot.list.push_back(std::move(canonical));
    }
  }

  decltype(s->ranges) ranges;
  decltype(s->portIndex) portIndex;
  for (auto& [key, slot] : collected) {
    // Merging compares each endpoint with the last range only, so it needs ascending first ports;
    // the search in permits relies on the same order.
    std::stable_sort(slot.list.begin(), slot.list.end(),
                     [](const nodeEndpoint& a, const nodeEndpoint& b) { return a.port < b.port; });
    std::vector<nodeEndpoint> merged;
    for (auto& e : slot.list) {
      // In 32 bits so that a range ending at 65535 still absorbs what follows.
      if (!merged.empty() && uint32_t{e.port} <= uint32_t{merged.back().end()} + 1) {
        if (e.end() > merged.back().end()) merged.back().portEnd = e.end();
        continue;
      }
      merged.push_back(std::move(e));
    }
    std::vector<PortRange> ports;
    ports.reserve(merged.size());
    for (const auto& m : merged) ports.push_back({m.port, m.end()});
    portIndex.emplace(nodeProtectionSnapshot::AddressKey{slot.address, key.second == "tcp" ? kTcp : kUdp},
                      std::move(ports));
    ranges.emplace(key, std::move(merged));
  }
  // Stored together and only after every check passed: a failed call leaves the earlier maps in
  // place, and the nft sets and permits describe the same endpoints.
  s->ranges = std::move(ranges);
  s->portIndex = std::move(portIndex);
  return success();
}

// Takes the destination as raw address bytes, 4 or 16 of them; another length, another protocol or
// a null snapshot gives false. A mapped IPv4 address finds the same entry in either length.
bool permits(const nodeProtectionSnapshot* s, std::span<const uint8_t> destination, uint16_t destinationPort,
             uint8_t protocol) {
  if (!s || (protocol != kTcp && protocol != kUdp)) return false;
  nodeProtectionSnapshot::AddressKey key;
  key.protocol = protocol;
  if (destination.size() == 4) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), key.address.begin());
    std::copy(destination.begin(), destination.end(), key.address.begin() + 12);
  } else if (destination.size() == 16) {
    std::copy(destination.begin(), destination.end(), key.address.begin());
  } else {
    return false;
  }
  auto it = s->portIndex.find(key);
  if (it == s->portIndex.end()) return false;
  const auto& list = it->second;
  // Ranges are sorted and disjoint, so only the last one starting at or below the port can hold
  // it. With 80-90 and 443-450, port 85 picks 80-90 and passes, port 100 picks the same range and
  // fails on 90, and port 20 has no range before it.
  auto after = std::upper_bound(list.begin(), list.end(), destinationPort,
                                [](uint16_t port, const PortRange& r) { return port < r.first; });
  if (after == list.begin()) return false;
  return std::prev(after)->last >= destinationPort;
}

// Sequence numbers count only within one runtime and revision: with 5 installed, 6 is accepted and
// 4 refused. A different runtime depends on the flag alone, and a changed revision within a
// runtime is refused.
bool accepts(const nodeProtectionSnapshot* installed, const nodeProtectionSnapshot& update, bool runtimeChangeAllowed) {
  if (!installed) return true;
  if (installed->runtimeId != update.runtimeId) return runtimeChangeAllowed;
  if (installed->revision != update.revision) return false;
  if (update.sequence != installed->sequence) return update.sequence > installed->sequence;
  // Repeating the installed sequence passes only with the same nodes in the same order and
  // spelling, so a resend succeeds but one number cannot stand for two lists.
  return nodesJson(*installed) == nodesJson(update);
}

std::map<std::string, std::vector<std::string>> values(const nodeProtectionSnapshot* s) {
  std::map<std::string, std::vector<std::string>> out;
  // Creates all four keys up front, so callers find an entry for each set even when it has no
  // elements or the snapshot is null.
  for (const auto& set : kSets) out[std::string(set.name)];
  if (!s) return out;
  for (const auto& [key, list] : s->ranges) {
    // A colon identifies IPv6 because canonical text shows mapped addresses in dotted form.
    auto& elements = out[std::string(setName(key.first.find(':') != std::string::npos, key.second))];
    for (const auto& r : list) {
      std::string element = r.ip + " . " + std::to_string(r.port);
      if (r.end() > r.port) element += "-" + std::to_string(r.end());
      elements.push_back(std::move(element));
    }
  }
  // Sorted as text, so port 443 comes before 80 for the same address; what matters is a stable
  // output for the same ranges.
  for (auto& [name, elements] : out) std::sort(elements.begin(), elements.end());
  return out;
}

NodeProtectionNft nftables(const nodeProtectionSnapshot* s, uint32_t bypassMark) {
  auto sets = values(s);
  std::string mark = hexMark(bypassMark);
  NodeProtectionNft out;
  // Comes first so that packets of an already marked connection skip the set lookups. Such a
  // connection also keeps bypassing after its endpoint has left the sets, as long as it carries
  // the mark.
  out.rules = "  ct mark " + mark + " return\n";
  for (const auto& set : kSets) {
    const auto& elements = sets[std::string(set.name)];
    out.sets += " set ";
    out.sets += set.name;
    out.sets += " { type ";
    out.sets += set.addressType;
    // The interval flag is what lets a set hold port ranges such as 80-90.
    out.sets += " . inet_service; flags interval;";
    if (!elements.empty()) out.sets += " elements = { " + joined(elements) + " };";
    out.sets += " }\n";

    out.rules += "  ";
    out.rules += set.family;
    out.rules += " daddr . ";
    out.rules += set.protocol;
    out.rules += " dport @";
    out.rules += set.name;
    out.rules += " ct mark set " + mark + " return\n";
  }
  return out;
}

// Each set is flushed before its elements are added, so the update replaces the contents instead
// of adding to them. A set that lost its last endpoint gets the flush alone.
std::string nftUpdate(const nodeProtectionSnapshot* s, std::string_view table) {
  auto sets = values(s);
  std::string out;
  for (const auto& set : kSets) {
    const auto& elements = sets[std::string(set.name)];
    out += "flush set inet ";
    out += table;
    out += ' ';
    out += set.name;
    out += '\n';
    if (elements.empty()) continue;
    out += "add element inet ";
    out += table;
    out += ' ';
    out += set.name;
    out += " { " + joined(elements) + " }\n";
  }
  return out;
}

// Going through JSON leaves the caller's record untouched and drops its derived maps, which
// validate then rebuilds from the copied nodes.
Result<std::shared_ptr<const nodeProtectionSnapshot>> copyNodeProtection(const nodeProtectionSnapshot* update) {
  if (!update) return Error(std::string(kTextNodeProtectionMissing));
  auto copy = std::make_shared<nodeProtectionSnapshot>();
  if (!nodeProtectionSnapshot::fromJson(update->toJson(), *copy)) return Error(std::string(kTextMalformed));
  if (auto checked = validate(copy.get()); !checked) return checked.error();
  return std::shared_ptr<const nodeProtectionSnapshot>(std::move(copy));
}

// Changes nothing itself: the plan carries the script to run, the snapshot to install and the
// runtime id to retire. `copy` must already be validated, or the script would only empty the sets.
Result<NodeProtectionPlan> planNodeProtectionUpdate(std::shared_ptr<const nodeProtectionSnapshot> copy,
                                                    const nodeProtectionSnapshot* installed,
                                                    const std::set<std::string>& retired, bool active, bool paused,
                                                    std::string_view table) {
  if (!copy) return Error(std::string(kTextNodeProtectionMissing));
  const Error stale{std::string(kTextNodeProtectionStale)};
  // Checked apart from accepts, which knows only the installed runtime and could let a retired one
  // return while paused.
  if (retired.contains(copy->runtimeId)) return stale;
  if (!accepts(installed, *copy, paused || !active)) return stale;
  NodeProtectionPlan plan;
  // While inactive the plan has no script, only the snapshot to install.
  if (active) plan.nftScript = nftUpdate(copy.get(), table);
  if (installed && installed->runtimeId != copy->runtimeId) plan.retire = installed->runtimeId;
  // Moved last, since the script and the runtime comparison above still read it.
  plan.install = std::move(copy);
  return plan;
}

// Narrower than a refusal by accepts: equal sequences, another runtime or revision, and nothing
// installed all give false.
bool olderThanInstalled(const nodeProtectionSnapshot* installed, const nodeProtectionSnapshot& incoming) {
  return installed && installed->runtimeId == incoming.runtimeId && installed->revision == incoming.revision &&
         installed->sequence > incoming.sequence;
}

}  // namespace velnor
