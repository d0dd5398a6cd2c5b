#include "apptraffic/routing/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <set>

#include "apptraffic/base/path_clean.h"
#include "apptraffic/base/user_view_linux.h"
#include "apptraffic/routing/sandbox_paths.h"

namespace velnor {

namespace {

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Control characters are single bytes in UTF-8 (and bytes that are not valid
// UTF-8 are ordinary characters), so a byte scan decides.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

bool textWithin(std::string_view text, size_t max) { return !text.empty() && text.size() <= max && !hasControl(text); }

bool readSecret(const Json& object, std::string_view key, Secret& out) {
  const Json* v = json_field::find(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = Secret(v->get<std::string>());
  return true;
}

template <class T>
Json listJson(const std::vector<T>& list) {
  Json j = Json::array();
  for (const auto& item : list) j.push_back(item.toJson());
  return j;
}

// Whether an absolute path is already in cleaned form.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view element = path.substr(i, next - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = next + 1;
  }
  return true;
}

bool isDirectoryAsNamed(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved || path != resolved.get()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Outcome validateApplication(const Application& app, int64_t schema) {
  if (app.platform != "linux" || !textWithin(app.name, kMaxApplicationName) ||
      !textWithin(app.path, kMaxApplicationPath) || app.path.front() != '/' || !isClean(app.path))
    return Error(std::string(kTextApplicationPath));
  bool kindOk = schema == 1 ? app.matchKind.empty() : (app.matchKind == "executable" || app.matchKind == "directory");
  if (!kindOk) return Error(std::string(kTextMatchKind));
  if (app.matchKind == "directory" && !isDirectoryAsNamed(app.path))
    return Error(std::string(kTextDirectoryChanged) + app.path);
  return success();
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

void considerPath(const PathPositions& map, HashedPath path, size_t& best) {
  if (const size_t* position = map.find(path); position && *position < best) best = *position;
}

// Looks a clean absolute directory and every ancestor of it up among the
// directory rules, hashing the text once; returns the directory's hash.
uint64_t considerAncestors(const routingIndex& index, std::string_view dir, size_t& best) {
  auto consider = [&](std::string_view path, uint64_t hash) {
    if (index.mayHaveDirectory(path)) considerPath(index.directories, {path, hash}, best);
  };
  uint64_t h = kPathHashBasis;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (dir[i] == '/' && i > 0) consider(dir.substr(0, i), h);
    h = pathHashStep(h, dir[i]);
    if (i == 0) consider("/", h);
  }
  if (dir.size() > 1) consider(dir, h);
  return h;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kSecretText; }

bool Application::fromJson(const Json& j, Application& out) {
  return json_field::onlyKeys(j, {"platform", "path", "name", "bundle_id", "match_kind"}) &&
         json_field::read(j, "platform", out.platform) && json_field::read(j, "path", out.path) &&
         json_field::read(j, "name", out.name) && json_field::read(j, "bundle_id", out.bundleId) &&
         json_field::read(j, "match_kind", out.matchKind);
}

Json Application::toJson() const {
  Json j = Json::object();
  j["platform"] = platform;
  j["path"] = path;
  j["name"] = name;
  if (!bundleId.empty()) j["bundle_id"] = bundleId;
  if (!matchKind.empty()) j["match_kind"] = matchKind;
  return j;
}

bool Rule::fromJson(const Json& j, Rule& out) {
  return json_field::onlyKeys(j, {"id", "enabled", "applications", "action", "username", "password", "node_tag"}) &&
         json_field::read(j, "id", out.id) && json_field::read(j, "enabled", out.enabled) &&
         json_field::readList(j, "applications", out.applications) && json_field::read(j, "action", out.action) &&
         readSecret(j, "username", out.username) && readSecret(j, "password", out.password) &&
         json_field::read(j, "node_tag", out.nodeTag);
}

Json Rule::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["enabled"] = enabled;
  j["applications"] = listJson(applications);
  j["action"] = action;
  j["username"] = username.reveal();
  j["password"] = password.reveal();
  if (!nodeTag.empty()) j["node_tag"] = nodeTag;
  return j;
}

std::ostream& operator<<(std::ostream& out, const Rule& r) { return out << redactedText(r); }

bool Snapshot::fromJson(const Json& j, Snapshot& out) {
  if (!json_field::onlyKeys(j, {"schema_version", "revision", "host", "port", "default_username", "default_password",
                                "rules", "fallback_action", "node_protection"}) ||
      !json_field::read(j, "schema_version", out.schemaVersion) || !json_field::read(j, "revision", out.revision) ||
      !json_field::read(j, "host", out.host) || !json_field::read(j, "port", out.port) ||
      !readSecret(j, "default_username", out.defaultUsername) ||
      !readSecret(j, "default_password", out.defaultPassword) || !json_field::readList(j, "rules", out.rules) ||
      !json_field::read(j, "fallback_action", out.fallbackAction))
    return false;
  const Json* protection = json_field::find(j, "node_protection");
  if (protection && !protection->is_null()) {
    nodeProtectionSnapshot record;
    if (!nodeProtectionSnapshot::fromJson(*protection, record)) return false;
    out.nodeProtection = std::move(record);
  }
  return true;
}

Json Snapshot::toJson() const {
  Json j = Json::object();
  j["schema_version"] = schemaVersion;
  j["revision"] = revision;
  j["host"] = host;
  j["port"] = port;
  j["default_username"] = defaultUsername.reveal();
  j["default_password"] = defaultPassword.reveal();
  j["rules"] = listJson(rules);
  if (!fallbackAction.empty()) j["fallback_action"] = fallbackAction;
  if (nodeProtection) j["node_protection"] = nodeProtection->toJson();
  return j;
}

std::ostream& operator<<(std::ostream& out, const Snapshot& s) { return out << redactedText(s); }
std::ostream& operator<<(std::ostream& out, const Route& r) { return out << redactedText(r); }

std::string_view redactedText(const Snapshot&) { return kSnapshotText; }
std::string_view redactedText(const Rule&) { return kRuleText; }
std::string_view redactedText(const Route&) { return kRouteText; }

namespace {

// The desktop user whose view of the file system directory rules are checked
// with; -1 while unset (the process's own view).
std::atomic<int64_t> directoryViewer{-1};

Outcome validateFields(Snapshot* s) {
  const Error envelope{std::string(kTextSnapshotEnvelope)};
  if (!s || (s->schemaVersion != 1 && s->schemaVersion != 2) || !isLowerHex64(s->revision) ||
      !isLowerHex64(s->defaultUsername.reveal()) || !isLowerHex64(s->defaultPassword.reveal()) ||
      s->host != "127.0.0.1" || s->port == 0 || s->rules.size() > kMaxRules)
    return envelope;

  bool fallbackOk = s->schemaVersion == 1 ? s->fallbackAction.empty()
                                          : oneOf(s->fallbackAction, {"global", "bypass", "block", "current"});
  if (!fallbackOk) return Error(std::string(kTextSnapshotFallback));

  std::set<std::string_view> seenIds;
  std::set<std::string_view> usedNames = {s->defaultUsername.reveal()};
  for (const auto& rule : s->rules) {
    const auto& user = rule.username.reveal();
    if (!textWithin(rule.id, kMaxRuleId) || seenIds.contains(rule.id) || !isLowerHex64(user) ||
        !isLowerHex64(rule.password.reveal()) || usedNames.contains(user))
      return Error(std::string(kTextRuleInvalid));
    if (rule.applications.empty() || rule.applications.size() > kMaxApplications)
      return Error(std::string(kTextRuleInvalid));
    if (!oneOf(rule.action, {"node", "block", "direct", "current"})) return Error(std::string(kTextRuleAction));
    for (const auto& app : rule.applications) {
      if (auto checked = validateApplication(app, s->schemaVersion); !checked) return checked;
    }
    seenIds.insert(rule.id);
    usedNames.insert(user);
  }

  s->index = std::make_shared<const routingIndex>(buildRoutingIndex(*s));
  return success();
}

}  // namespace

void checkDirectoryRulesAs(uid_t uid) { directoryViewer.store(static_cast<int64_t>(uid)); }

Outcome Validate(Snapshot* s) {
  const int64_t viewer = directoryViewer.load();
  if (viewer < 0) return validateFields(s);
  // Rule paths come from the desktop user: checked with root's rights they
  // would tell the user which directories exist anywhere on the machine.
  Outcome result = success();
  Outcome switched = runAsUserView(userView(static_cast<uid_t>(viewer)), [&] { result = validateFields(s); });
  if (!switched) return switched;
  return result;
}

Result<Snapshot> DecodeSnapshot(std::string_view json) {
  auto decoded = decodeStrict<Snapshot>(json);
  if (!decoded) return decoded.error();
  if (auto checked = Validate(&*decoded); !checked) return checked.error();
  return decoded;
}

Result<Snapshot> copySnapshot(const Snapshot& snapshot) {
  Snapshot copy;
  if (!Snapshot::fromJson(snapshot.toJson(), copy)) return Error(std::string(kTextMalformed));
  copy.index = snapshot.index;
  return copy;
}

routingIndex buildRoutingIndex(const Snapshot& s) { return buildRoutingIndex(s, {}); }

routingIndex buildRoutingIndex(const Snapshot& s, std::span<const std::string> flatpakRoots) {
  routingIndex index;
  for (size_t position = 0; position < s.rules.size(); ++position) {
    const auto& rule = s.rules[position];
    if (!rule.enabled) continue;
    for (const auto& app : rule.applications) {
      if (app.matchKind != "directory") {
        index.exact.insertFirst(app.path, position);
        continue;
      }
      index.directories.insertFirst(app.path, position);
      if (app.path.size() <= kMaxApplicationPath) index.directoryLengths.set(app.path.size());
    }
  }
  sandboxRuleIndex sandbox = buildSandboxRuleIndex(s, flatpakRoots);
  if (!sandbox.empty()) index.sandbox = std::make_shared<const sandboxRuleIndex>(std::move(sandbox));
  return index;
}

Route Match(const Snapshot& s, std::string_view executable) { return Match(s, ownerPlace{executable}); }

size_t hostRulePosition(const routingIndex& index, size_t rules, std::string_view executable) {
  size_t best = rules;
  if (!executable.empty() && executable.front() == '/' && !index.directories.empty()) {
    size_t slash = executable.rfind('/');
    std::string_view dir = executable.substr(0, std::max<size_t>(slash, 1));
    if (isClean(dir)) {
      // The usual case (/proc paths are clean): the executable's hash
      // continues from its parent's.
      uint64_t h = considerAncestors(index, dir, best);
      for (char c : executable.substr(dir.size())) h = pathHashStep(h, c);
      considerPath(index.exact, {executable, h}, best);
    } else {
      considerAncestors(index, cleanPath(executable.substr(0, slash + 1)), best);
      considerPath(index.exact, {executable, PathHash::of(executable)}, best);
    }
  } else if (!executable.empty()) {
    considerPath(index.exact, {executable, PathHash::of(executable)}, best);
  }
  return best;
}

Route routeAt(const Snapshot& s, size_t best) {
  Route route;
  if (best < s.rules.size()) {
    const Rule& rule = s.rules[best];
    route.username = rule.username;
    route.password = rule.password;
    route.ruleId = rule.id;
    route.action = rule.action;
    route.blocked = rule.action == "block";
    return route;
  }
  route.username = s.defaultUsername;
  route.password = s.defaultPassword;
  route.ruleId = "default";
  route.action = s.fallbackAction.empty() ? "global" : s.fallbackAction;
  route.blocked = route.action == "block";
  route.bypass = route.action == "bypass";
  return route;
}

}  // namespace velnor
