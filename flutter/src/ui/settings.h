// The window's own record of what the user set up: the rules, the fallback
// action, the core's SOCKS5 port and the VPN node servers that must never be
// captured. Pure logic: the texts it produces are exactly what the
// "velnor/app-traffic" channel and the v2ray core read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor::ui {

// One program or folder a rule names.
struct Program {
  std::string path;
  std::string name;
  std::string bundleId;    // desktop-entry id, when picked from the catalogue
  bool directory = false;  // a folder: everything below it matches
};

struct Rule {
  std::string id;
  bool enabled = true;
  std::vector<Program> programs;
  std::string action = "node";  // "node", "direct", "current" or "block"
  std::string nodeTag;          // only for "node"
  // The rule's SOCKS5 account: the core tells rules apart by it.
  std::string username;
  std::string password;
};

struct Settings {
  std::vector<Rule> rules;
  std::string fallback = "bypass";  // "global", "current", "bypass" or "block"
  std::uint16_t port = 10808;       // the core's SOCKS5 port on 127.0.0.1
  // The account of traffic no rule names.
  std::string defaultUsername;
  std::string defaultPassword;
  // VPN node servers ("203.0.113.7:443", "[2001:db8::5]:8443"), left
  // uncaptured so the core's own tunnel never loops back into it.
  std::vector<std::string> nodeServers;
};

// `bytes` secure random bytes as lowercase hexadecimal text.
using RandomHex = std::function<std::string(std::size_t bytes)>;

inline constexpr char kActions[][8] = {"node", "direct", "current", "block"};
inline constexpr char kFallbacks[][8] = {"bypass", "global", "current", "block"};

// A new enabled rule with a fresh id and account.
Rule NewRule(const Settings& settings, const RandomHex& random);
// Gives the default account to settings that have none yet.
void EnsureDefaultAccount(Settings& settings, const RandomHex& random);

// A short, recognisable form of an account name; never the whole of it.
std::string MaskedAccount(const std::string& username);

// What a rule still lacks before it can be routed, or empty when it is
// complete (English source text, translated by the caller).
std::string RuleProblem(const Rule& rule);

// The file form of the settings (accounts included).
std::string SettingsToJson(const Settings& settings);
// Reads the file form back; nullopt with `error` set when it is unusable.
std::optional<Settings> SettingsFromJson(const std::string& text, std::string& error);

// A parsed node server.
struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
};
// "a.b.c.d:port" or "[v6]:port"; nullopt when malformed.
std::optional<Endpoint> ParseEndpoint(const std::string& text);

// The routing snapshot of "prepare" (schema 2) with the node protection of
// the same revision folded in; every node server gets a fresh id from
// `random`.
std::string SnapshotJson(const Settings& settings, const std::string& revision, const std::string& runtimeId,
                         const RandomHex& random);

// A v2ray configuration for the core: a SOCKS5 inbound on 127.0.0.1 with
// every account, and routing by account to outbounds named after the node
// tags. The node outbounds are blackhole placeholders, so nothing leaks
// until the user puts the real node there.
std::string CoreConfigJson(const Settings& settings);

// The outbound tag a rule's traffic reaches in the core configuration.
std::string OutboundTag(const Rule& rule);

}  // namespace velnor::ui
