// Routing snapshots as the client sends them, for tests of the packet step:
// rules, a node protection record of one node, and the snapshot around them.
#pragma once

#include <cstdint>
#include <string>

#include "apptraffic/base/strict_json.h"
#include "tests/support/hex.h"

namespace velnor::test {

// A rule for one program or folder (`kind`: "executable" or "directory")
// with its own credentials (`credential` and the byte after it).
inline Json ruleJson(const std::string& id, const std::string& action, const std::string& path,
                     const std::string& kind, unsigned credential, const std::string& nodeTag = "") {
  Json r = {{"id", id},
            {"enabled", true},
            {"applications", Json::array({{{"platform", "linux"}, {"path", path}, {"name", id}, {"match_kind", kind}}})},
            {"action", action},
            {"username", hex(credential, 64)},
            {"password", hex(credential + 1, 64)}};
  if (!nodeTag.empty()) r["node_tag"] = nodeTag;
  return r;
}

// Node protection for `revision`: one node (`node`) with one endpoint,
// 203.0.113.7:443 over TCP, of the core runtime `runtime`.
inline Json oneNodeProtection(const std::string& revision, uint8_t runtime, uint8_t node) {
  return {{"runtime_id", hex(runtime, 32)},
          {"revision", revision},
          {"sequence", 1},
          {"nodes", Json::array({{{"node_id", hex(node, 64)},
                                  {"endpoints", Json::array({{{"ip", "203.0.113.7"},
                                                              {"port", 443},
                                                              {"protocol", "tcp"}}})}}})}};
}

// A snapshot of `rules` for the core at 127.0.0.1:10808 with default
// credentials.
inline Json snapshotJson(const std::string& revision, const std::string& fallback, Json rules, Json nodes) {
  return {{"schema_version", 2},
          {"revision", revision},
          {"host", "127.0.0.1"},
          {"port", 10808},
          {"default_username", hex(1, 64)},
          {"default_password", hex(2, 64)},
          {"fallback_action", fallback},
          {"rules", std::move(rules)},
          {"node_protection", std::move(nodes)}};
}

}  // namespace velnor::test
