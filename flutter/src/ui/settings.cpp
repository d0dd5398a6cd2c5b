#include "settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace velnor::ui {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::size_t kAccountBytes = 32;  // 64 hexadecimal digits
constexpr char kInboundTag[] = "socks-in";
// Outbound tags the core configuration uses for itself.
constexpr char kProxyTag[] = "proxy";
constexpr char kDirectTag[] = "direct";
constexpr char kBlockTag[] = "block";

bool isHex64(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <std::size_t N, std::size_t M>
bool oneOf(const std::string& word, const char (&words)[N][M]) {
  for (const auto& w : words)
    if (word == w) return true;
  return false;
}

bool reservedTag(const std::string& tag) { return tag == kProxyTag || tag == kDirectTag || tag == kBlockTag; }

bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

}  // namespace

Rule NewRule(const Settings& settings, const RandomHex& random) {
  std::set<std::string> ids;
  for (const auto& rule : settings.rules) ids.insert(rule.id);
  Rule rule;
  // Short ids read well in diagnostics; a collision just draws again.
  do rule.id = "rule-" + random(4);
  while (ids.count(rule.id));
  rule.username = random(kAccountBytes);
  rule.password = random(kAccountBytes);
  return rule;
}

void EnsureDefaultAccount(Settings& settings, const RandomHex& random) {
  if (!isHex64(settings.defaultUsername)) settings.defaultUsername = random(kAccountBytes);
  if (!isHex64(settings.defaultPassword)) settings.defaultPassword = random(kAccountBytes);
}

std::string MaskedAccount(const std::string& username) {
  if (username.size() < 12) return "…";
  return username.substr(0, 6) + "…" + username.substr(username.size() - 4);
}

std::string RuleProblem(const Rule& rule) {
  if (rule.programs.empty()) return "Add at least one program or folder";
  if (rule.programs.size() > 64) return "A rule holds at most 64 programs";
  if (rule.action == "node") {
    if (rule.nodeTag.empty()) return "Give the node tag";
    if (reservedTag(rule.nodeTag) || hasControl(rule.nodeTag)) return "This node tag is reserved";
  }
  return {};
}

std::string SettingsToJson(const Settings& settings) {
  ordered root;
  root["version"] = 1;
  root["port"] = settings.port;
  root["fallback_action"] = settings.fallback;
  root["default_username"] = settings.defaultUsername;
  root["default_password"] = settings.defaultPassword;
  root["node_servers"] = settings.nodeServers;
  ordered rules = ordered::array();
  for (const auto& rule : settings.rules) {
    ordered r;
    r["id"] = rule.id;
    r["enabled"] = rule.enabled;
    r["action"] = rule.action;
    r["node_tag"] = rule.nodeTag;
    r["username"] = rule.username;
    r["password"] = rule.password;
    ordered programs = ordered::array();
    for (const auto& p : rule.programs) {
      ordered program;
      program["path"] = p.path;
      program["name"] = p.name;
      if (!p.bundleId.empty()) program["bundle_id"] = p.bundleId;
      program["directory"] = p.directory;
      programs.push_back(std::move(program));
    }
    r["programs"] = std::move(programs);
    rules.push_back(std::move(r));
  }
  root["rules"] = std::move(rules);
  return root.dump(2) + "\n";
}

std::optional<Settings> SettingsFromJson(const std::string& text, std::string& error) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  try {
    Settings settings;
    if (root.value("version", 0) != 1) {
      error = "unknown version";
      return std::nullopt;
    }
    auto port = root.at("port").get<std::int64_t>();
    if (port < 1 || port > 65535) {
      error = "bad port";
      return std::nullopt;
    }
    settings.port = static_cast<std::uint16_t>(port);
    settings.fallback = root.at("fallback_action").get<std::string>();
    if (!oneOf(settings.fallback, kFallbacks)) {
      error = "bad fallback action";
      return std::nullopt;
    }
    settings.defaultUsername = root.value("default_username", "");
    settings.defaultPassword = root.value("default_password", "");
    settings.nodeServers = root.value("node_servers", std::vector<std::string>{});
    std::set<std::string> ids, users{settings.defaultUsername};
    for (const auto& r : root.at("rules")) {
      Rule rule;
      rule.id = r.at("id").get<std::string>();
      rule.enabled = r.at("enabled").get<bool>();
      rule.action = r.at("action").get<std::string>();
      rule.nodeTag = r.value("node_tag", "");
      rule.username = r.at("username").get<std::string>();
      rule.password = r.at("password").get<std::string>();
      // Accounts are never replaced behind the user's back: a rule whose
      // account is damaged or shared makes the whole file unusable.
      if (rule.id.empty() || !ids.insert(rule.id).second || !oneOf(rule.action, kActions) ||
          !isHex64(rule.username) || !isHex64(rule.password) || !users.insert(rule.username).second) {
        error = "bad rule " + rule.id;
        return std::nullopt;
      }
      for (const auto& p : r.at("programs")) {
        Program program;
        program.path = p.at("path").get<std::string>();
        program.name = p.at("name").get<std::string>();
        program.bundleId = p.value("bundle_id", "");
        program.directory = p.value("directory", false);
        if (program.path.empty() || program.path[0] != '/' || program.name.empty()) {
          error = "bad program in rule " + rule.id;
          return std::nullopt;
        }
        rule.programs.push_back(std::move(program));
      }
      settings.rules.push_back(std::move(rule));
    }
    return settings;
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::optional<Endpoint> ParseEndpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr address{};
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long number = std::stoul(port);
  if (number < 1 || number > 65535) return std::nullopt;
  return Endpoint{host, static_cast<std::uint16_t>(number)};
}

std::string SnapshotJson(const Settings& settings, const std::string& revision, const std::string& runtimeId,
                         const RandomHex& random) {
  ordered snapshot;
  snapshot["schema_version"] = 2;
  snapshot["revision"] = revision;
  snapshot["host"] = "127.0.0.1";
  snapshot["port"] = settings.port;
  snapshot["default_username"] = settings.defaultUsername;
  snapshot["default_password"] = settings.defaultPassword;
  ordered rules = ordered::array();
  for (const auto& rule : settings.rules) {
    ordered r;
    r["id"] = rule.id;
    r["enabled"] = rule.enabled;
    ordered applications = ordered::array();
    for (const auto& p : rule.programs) {
      ordered application;
      application["platform"] = "linux";
      application["path"] = p.path;
      application["name"] = p.name;
      if (!p.bundleId.empty()) application["bundle_id"] = p.bundleId;
      application["match_kind"] = p.directory ? "directory" : "executable";
      applications.push_back(std::move(application));
    }
    r["applications"] = std::move(applications);
    r["action"] = rule.action;
    r["username"] = rule.username;
    r["password"] = rule.password;
    if (rule.action == "node" && !rule.nodeTag.empty()) r["node_tag"] = rule.nodeTag;
    rules.push_back(std::move(r));
  }
  snapshot["rules"] = std::move(rules);
  snapshot["fallback_action"] = settings.fallback;

  ordered nodes = ordered::array();
  for (const auto& server : settings.nodeServers) {
    auto endpoint = ParseEndpoint(server);
    if (!endpoint) continue;
    ordered node;
    node["node_id"] = random(32);
    // The core may reach a node over either protocol.
    ordered endpoints = ordered::array();
    for (const char* protocol : {"tcp", "udp"})
      endpoints.push_back({{"ip", endpoint->ip}, {"port", endpoint->port}, {"protocol", protocol}});
    node["endpoints"] = std::move(endpoints);
    nodes.push_back(std::move(node));
  }
  snapshot["node_protection"] = {
      {"runtime_id", runtimeId}, {"revision", revision}, {"sequence", 1}, {"nodes", std::move(nodes)}};
  return snapshot.dump();
}

std::string OutboundTag(const Rule& rule) {
  if (rule.action == "node") return rule.nodeTag.empty() ? kProxyTag : rule.nodeTag;
  if (rule.action == "direct") return kDirectTag;
  if (rule.action == "block") return kBlockTag;
  return kProxyTag;
}

std::string CoreConfigJson(const Settings& settings) {
  // Accounts in the order they appear, grouped by the outbound they reach.
  std::vector<std::string> tags;
  std::map<std::string, std::vector<std::string>> users;
  ordered accounts = ordered::array();
  auto add = [&](const std::string& user, const std::string& password, const std::string& tag) {
    accounts.push_back({{"user", user}, {"pass", password}});
    if (!users.count(tag)) tags.push_back(tag);
    users[tag].push_back(user);
  };
  // Traffic that no rule names reaches the core only for the fallbacks that
  // send it there; it then takes the core's current node.
  add(settings.defaultUsername, settings.defaultPassword, settings.fallback == "block" ? kBlockTag : kProxyTag);
  for (const auto& rule : settings.rules) add(rule.username, rule.password, OutboundTag(rule));

  ordered config;
  config["log"] = {{"loglevel", "warning"}};
  config["inbounds"] = ordered::array({{{"tag", kInboundTag},
                                        {"listen", "127.0.0.1"},
                                        {"port", settings.port},
                                        {"protocol", "socks"},
                                        {"settings",
                                         {{"auth", "password"},
                                          {"accounts", std::move(accounts)},
                                          {"udp", true},
                                          {"ip", "127.0.0.1"}}}}});

  ordered outbounds = ordered::array();
  // Placeholders to be replaced by the real node outbounds: they drop
  // traffic, so nothing meant for a node goes out directly meanwhile.
  auto placeholder = [](const std::string& tag) {
    return ordered{{"tag", tag}, {"protocol", "blackhole"}, {"settings", ordered::object()}};
  };
  outbounds.push_back(placeholder(kProxyTag));
  outbounds.push_back({{"tag", kDirectTag}, {"protocol", "freedom"}, {"settings", ordered::object()}});
  outbounds.push_back(placeholder(kBlockTag));
  std::set<std::string> seen{kProxyTag, kDirectTag, kBlockTag};
  for (const auto& tag : tags)
    if (seen.insert(tag).second) outbounds.push_back(placeholder(tag));
  config["outbounds"] = std::move(outbounds);

  ordered routing = ordered::array();
  for (const auto& tag : tags)
    routing.push_back(
        {{"type", "field"}, {"inboundTag", {kInboundTag}}, {"user", users[tag]}, {"outboundTag", tag}});
  config["routing"] = {{"domainStrategy", "AsIs"}, {"rules", std::move(routing)}};
  return config.dump(2) + "\n";
}

}  // namespace velnor::ui
