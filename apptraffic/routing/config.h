// The routing snapshot: which applications go where, the core's SOCKS5
// endpoint and the credentials for each rule. Decoded strictly, validated
// field by field, and indexed once so that matching a flow's executable costs
// one lookup per directory level.
//
// Records that hold credentials only ever turn into their fixed redacted
// texts: the credentials themselves live in `Secret`, whose only text form is
// fixed too, and JSON encoding (for the deep copy and the wire) is the one
// way to reach them besides `reveal()`.
#pragma once

#include <sys/types.h>

#include <bitset>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apptraffic/routing/node_protection.h"
#include "apptraffic/base/path_clean.h"
#include "apptraffic/base/result.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

inline constexpr std::string_view kTextSnapshotEnvelope = "应用分流配置版本、核心地址或认证信息无效";
inline constexpr std::string_view kTextSnapshotFallback = "不支持的兜底策略";
inline constexpr std::string_view kTextRuleInvalid = "应用规则标识、应用列表或认证信息无效";
inline constexpr std::string_view kTextRuleAction = "不支持的应用规则动作";
inline constexpr std::string_view kTextApplicationPath = "请选择规范化的 Linux 可执行文件完整路径";
inline constexpr std::string_view kTextMatchKind = "不支持的路径匹配类型";
inline constexpr std::string_view kTextDirectoryChanged = "应用目录不存在或目标已变化: ";

inline constexpr std::string_view kSnapshotText = "应用分流快照 [认证信息已隐藏]";
inline constexpr std::string_view kRuleText = "应用分流规则 [认证信息已隐藏]";
inline constexpr std::string_view kRouteText = "应用分流路由 [认证信息已隐藏]";
inline constexpr std::string_view kSecretText = "[认证信息已隐藏]";

inline constexpr size_t kMaxRules = 256;
inline constexpr size_t kMaxApplications = 64;
inline constexpr size_t kMaxRuleId = 128;
inline constexpr size_t kMaxApplicationName = 512;
inline constexpr size_t kMaxApplicationPath = 4096;

// A credential. Compared and copied like a string, but written to a stream it
// is always kSecretText; `reveal()` is for the SOCKS5 handshake and JSON.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }
  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};
std::ostream& operator<<(std::ostream& out, const Secret&);

struct Application {
  std::string platform;
  std::string path;
  std::string name;
  std::string bundleId;   // omitted when empty
  std::string matchKind;  // omitted when empty

  static bool fromJson(const Json& j, Application& out);
  Json toJson() const;
  bool operator==(const Application&) const = default;
};

struct Rule {
  std::string id;
  bool enabled = false;
  std::vector<Application> applications;
  std::string action;
  Secret username;
  Secret password;
  std::string nodeTag;  // omitted when empty

  static bool fromJson(const Json& j, Rule& out);
  Json toJson() const;
  bool operator==(const Rule&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rule&);

// Path maps hash with 64-bit FNV-1a, which can be carried forward byte by
// byte: one pass over an executable path yields the hash of every ancestor
// directory, so matching never hashes the same prefix twice.
inline constexpr uint64_t kPathHashBasis = 14695981039346656037ULL;
inline uint64_t pathHashStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL; }

// A path with its hash already computed; the maps store their keys this way
// too, so probing a bucket never rehashes a stored path.
struct HashedPath {
  std::string_view text;
  uint64_t hash;
};

struct PathKey {
  std::string text;
  uint64_t hash;
};

struct PathHash {
  using is_transparent = void;
  static uint64_t of(std::string_view s) noexcept {
    uint64_t h = kPathHashBasis;
    for (char c : s) h = pathHashStep(h, c);
    return h;
  }
  size_t operator()(const PathKey& k) const noexcept { return static_cast<size_t>(k.hash); }
  size_t operator()(const HashedPath& p) const noexcept { return static_cast<size_t>(p.hash); }
};

struct PathEqual {
  using is_transparent = void;
  bool operator()(const PathKey& a, const PathKey& b) const noexcept { return a.hash == b.hash && a.text == b.text; }
  bool operator()(const HashedPath& a, const PathKey& b) const noexcept {
    return a.hash == b.hash && a.text == b.text;
  }
  bool operator()(const PathKey& a, const HashedPath& b) const noexcept {
    return a.hash == b.hash && a.text == b.text;
  }
};

// Path to rule position.
class PathPositions {
 public:
  void insertFirst(const std::string& path, size_t position) { map_.try_emplace(PathKey{path, PathHash::of(path)}, position); }
  const size_t* find(HashedPath path) const {
    auto it = map_.find(path);
    return it == map_.end() ? nullptr : &it->second;
  }
  const size_t* find(std::string_view path) const { return find(HashedPath{path, PathHash::of(path)}); }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<PathKey, size_t, PathHash, PathEqual> map_;
};

struct sandboxRuleIndex;  // sandbox_paths.h

// Lookup maps of the enabled rules: path to the position of the first rule
// that names it.
struct routingIndex {
  PathPositions exact;        // match kind "executable" or empty
  PathPositions directories;  // match kind "directory"
  // Lengths of the paths in `directories` up to kMaxApplicationPath, so that
  // matching skips the ancestors that cannot be there without hashing them.
  std::bitset<kMaxApplicationPath + 1> directoryLengths;

  // Rules whose paths name a sandboxed app (Flatpak, Snap); null when none
  // does.
  std::shared_ptr<const sandboxRuleIndex> sandbox;

  bool mayHaveDirectory(std::string_view path) const {
    return path.size() > kMaxApplicationPath || directoryLengths.test(path.size());
  }
};

struct Snapshot {
  int64_t schemaVersion = 0;
  std::string revision;
  std::string host;
  uint16_t port = 0;
  Secret defaultUsername;
  Secret defaultPassword;
  std::vector<Rule> rules;
  std::string fallbackAction;                            // omitted when empty
  std::optional<nodeProtectionSnapshot> nodeProtection;  // omitted when absent
  // Built by Validate; never serialised; shared by deep copies.
  std::shared_ptr<const routingIndex> index;

  static bool fromJson(const Json& j, Snapshot& out);
  // The wire fields, credentials included.
  Json toJson() const;
};
std::ostream& operator<<(std::ostream& out, const Snapshot&);

// The route of one flow.
struct Route {
  Secret username;
  Secret password;
  std::string ruleId;
  std::string action;
  bool blocked = false;
  bool bypass = false;

  bool operator==(const Route&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Route&);

// The fixed texts of the records above (what operator<< writes).
std::string_view redactedText(const Snapshot&);
std::string_view redactedText(const Rule&);
std::string_view redactedText(const Route&);

// Checks every field in a fixed order; the first failure gives the error. On
// success stores the routing index in the snapshot. A missing snapshot fails
// like a bad envelope. Directory rules are checked on disk, with the view of
// the user set by checkDirectoryRulesAs once it was called.
Outcome Validate(Snapshot* snapshot);

// From now on, directory rules are checked with the file-system credentials
// of desktop user `uid` (a directory the user cannot reach holds no program
// the user runs). The helper sets this once, for the user it serves.
void checkDirectoryRulesAs(uid_t uid);

// Strict decoding of snapshot JSON text, then Validate.
Result<Snapshot> DecodeSnapshot(std::string_view json);

// An independent copy made by encoding to JSON and decoding into a fresh
// record; the copy shares the original's routing index.
Result<Snapshot> copySnapshot(const Snapshot& snapshot);

// The index of the enabled rules as Validate builds it. Validate knows the
// fixed snap layout only; the engine rebuilds the index with the machine's
// Flatpak installations (`flatpakRoots`, see sandbox_paths.h).
routingIndex buildRoutingIndex(const Snapshot& snapshot);
routingIndex buildRoutingIndex(const Snapshot& snapshot, std::span<const std::string> flatpakRoots);

// The route for an executable path: the earliest enabled rule naming the
// path exactly or any directory above it, otherwise the fallback. Never fails.
Route Match(const Snapshot& snapshot, std::string_view executable);

// The two halves of Match: the position of the earliest enabled rule that
// names the path or a directory above it (`rules` when none does), and the
// route of a rule position (the fallback for `snapshot.rules.size()`).
size_t hostRulePosition(const routingIndex& index, size_t rules, std::string_view executable);
Route routeAt(const Snapshot& snapshot, size_t position);

}  // namespace velnor
