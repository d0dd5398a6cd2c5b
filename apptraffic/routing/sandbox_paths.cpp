/*
 * Reads the host paths in rules as the Flatpak or Snap app they name, indexes enabled rules by
 * that app, and picks an owner's route from this index together with the host path index. Building
 * and matching both spell their keys with appKey plus the path inside the app, so the two sides
 * must change together. Match keeps the lowest rule position it finds, so the earliest rule wins
 * whichever index holds it.
 */
#include "apptraffic/routing/sandbox_paths.h"

#include <algorithm>

#include "apptraffic/base/path_clean.h"

namespace velnor {

namespace {

constexpr size_t kMaxFlatpakAppId = 255;
constexpr size_t kMaxSnapName = 40;
constexpr size_t kMaxSnapInstanceKey = 10;

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || asciiDigit(c); }

// The path's elements after `prefix` (which ends without "/"); nothing when
// the path is not `prefix` itself or below it.
std::optional<std::vector<std::string_view>> elementsBelow(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // The prefix has to end at an element boundary: with "/snap", the path "/snapd/x" leaves "d/x"
  // and is refused.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // The elements are views into `path` and are valid only as long as its text.
  std::vector<std::string_view> elements;
  while (!rest.empty()) {
    // `rest` starts with "/" on every pass. A trailing or doubled slash yields an empty element
    // ("/a/" gives "a" and ""), which callers count like any other, so paths should arrive
    // cleaned.
    rest.remove_prefix(1);
    const size_t next = std::min(rest.find('/'), rest.size());
    elements.push_back(rest.substr(0, next));
    rest.remove_prefix(next);
  }
  return elements;
}

std::string joinInside(std::string_view base, std::span<const std::string_view> elements) {
  std::string out(base);
  for (std::string_view element : elements) out.append("/").append(element);
  return out;
}

// A snap revision folder: its number, "x<number>" for a local install, or
// the "current" link.
bool isSnapRevision(std::string_view element) {
  if (element == "current") return true;
  // A lone "x" becomes empty here and is refused below; "x12" passes as "12".
  if (element.starts_with("x")) element.remove_prefix(1);
  return !element.empty() && std::all_of(element.begin(), element.end(), asciiDigit);
}

std::optional<sandboxRulePath> flatpakRulePath(std::string_view path, bool directory, std::string_view root) {
  std::optional<std::vector<std::string_view>> below = elementsBelow(path, root);
  if (!below || below->size() < 2) return std::nullopt;
  const std::vector<std::string_view>& e = *below;
  if (e[0] == "exports") {
    if (directory || e.size() != 3 || e[1] != "bin" || !isFlatpakAppId(e[2])) return std::nullopt;
    return sandboxRulePath{sandboxKind::flatpak, std::string(e[2]), {}, {}};
  }
  if (e[0] != "app" || !isFlatpakAppId(e[1])) return std::nullopt;
  sandboxRulePath named{sandboxKind::flatpak, std::string(e[1]), {}, {}};
  // <id>/<arch>/<branch>/<commit>, or <id>/current/active: where the
  // deployed files begin.
  size_t deployed = 0;
  // `deployed` is the index of the first element below the deployment: 4 for
  // app/<id>/current/active, 5 for app/<id>/<arch>/<branch>/<commit>. Zero means no deployment was
  // reached, and then only a folder rule names the app.
  if (e.size() >= 4 && e[2] == "current" && e[3] == "active") {
    deployed = 4;
  } else if (e.size() >= 5 && e[2] != "current") {
    deployed = 5;
  }
  if (deployed == 0 || e.size() == deployed) {
    if (!directory) return std::nullopt;
    return named;
  }
  if (e[deployed] == "files") {
    if (e.size() == deployed + 1) {
      if (!directory) return std::nullopt;
      return named;
    }
    // The deployment part is dropped, so files/bin/tool becomes "/app/bin/tool" for any commit.
    named.inside = joinInside("/app", std::span(e).subspan(deployed + 1));
    return named;
  }
  // The launcher must carry the app's own id; another executable under export names nothing.
  if (e[deployed] == "export" && !directory && e.size() == deployed + 3 && e[deployed + 1] == "bin" &&
      e[deployed + 2] == e[1])
    return named;
  // Other folders of the deployment, such as export/share, stand for the whole app.
  if (directory) return named;
  return std::nullopt;
}

std::optional<sandboxRulePath> snapRulePath(std::string_view path, bool directory) {
  std::optional<std::vector<std::string_view>> below = elementsBelow(path, "/snap");
  if (!below || below->empty()) return std::nullopt;
  const std::vector<std::string_view>& e = *below;
  // This test has to precede the snap name test, because "bin" is itself a valid snap name.
  if (e[0] == "bin") {
    if (directory || e.size() != 2) return std::nullopt;
    std::string_view launcher = e[1];
    // Splits at the first dot. Without one, substr takes the whole launcher and snapApp stays
    // empty, which means the whole snap; a second dot fails the character test below.
    const size_t dot = launcher.find('.');
    std::string_view snap = launcher.substr(0, dot);
    if (!isSnapName(snap)) return std::nullopt;
    sandboxRulePath named{sandboxKind::snap, std::string(snap), {}, {}};
    if (dot != std::string_view::npos) {
      std::string_view app = launcher.substr(dot + 1);
      if (app.empty() || !std::all_of(app.begin(), app.end(), [](char c) {
            return asciiLetter(c) || asciiDigit(c) || c == '-';
          }))
        return std::nullopt;
      named.snapApp = std::string(app);
    }
    return named;
  }
  if (!isSnapName(e[0])) return std::nullopt;
  sandboxRulePath named{sandboxKind::snap, std::string(e[0]), {}, {}};
  if (e.size() == 1 || (e.size() == 2 && isSnapRevision(e[1]))) {
    if (!directory) return std::nullopt;
    return named;
  }
  // At least two elements exist here, since a single one returned above. If the second is a
  // revision, a third must follow, so `inside` never ends up empty, which would mean the whole
  // snap.
  if (!isSnapRevision(e[1])) return std::nullopt;
  named.inside = joinInside("", std::span(e).subspan(2));
  return named;
}

// The prefix keeps Flatpak ids and snap names apart. Valid ids contain no "/", so the first slash
// in a key marks where the inside path begins.
std::string appKey(sandboxKind kind, std::string_view id) {
  std::string key(kind == sandboxKind::flatpak ? "f:" : "s:");
  key.append(id);
  return key;
}

void considerKey(const PathPositions& map, std::string_view key, size_t& best) {
  if (const size_t* position = map.find(key); position && *position < best) best = *position;
}

// The path a sandboxed owner's executable has inside its app, as rules name
// it (sandboxRulePath::inside); empty when it is not the app's own file.
std::string_view insidePath(const sandboxApp& app, std::string_view executable) {
  // An executable outside /app, such as /usr/bin/python3 from the runtime, gives an empty result,
  // so only rules for the whole app can match it.
  if (app.kind == sandboxKind::flatpak) return executable.starts_with("/app/") ? executable : std::string_view();
  // /snap/<snap>/<revision>/<rest>; a parallel instance sees its own
  // snap under the plain name.
  std::optional<std::vector<std::string_view>> below = elementsBelow(executable, "/snap");
  if (!below || below->size() < 3 || !isSnapRevision((*below)[1])) return {};
  const std::string_view snap = (*below)[0];
  // An owner "foo_bar" is accepted under both /snap/foo_bar and /snap/foo.
  if (snap != app.id && snap != std::string_view(app.id).substr(0, app.id.find('_'))) return {};
  // 6 is the length of "/snap/". For "/snap/foo/12/bin/t" the offset is 6 + 3 + 1 + 2 = 12,
  // leaving "/bin/t" with the leading slash that rule keys have.
  const size_t offset = 6 + snap.size() + 1 + (*below)[1].size();
  return executable.substr(offset);
}

}  // namespace

std::string sandboxAppName(const sandboxApp& app) {
  if (app.kind == sandboxKind::flatpak || app.snapApp.empty()) return app.id;
  return app.id + "." + app.snapApp;
}

bool isFlatpakAppId(std::string_view id) {
  if (id.empty() || id.size() > kMaxFlatpakAppId) return false;
  size_t elements = 0;
  while (true) {
    const size_t dot = std::min(id.find('.'), id.size());
    std::string_view element = id.substr(0, dot);
    // The empty test also catches leading, doubled and trailing dots: "org.a." ends with an empty
    // element.
    if (element.empty() || asciiDigit(element.front())) return false;
    const bool last = dot == id.size();
    for (char c : element) {
      // "org.my-app.Tool" passes, while "org.app.my-tool" fails for the "-" in its last element.
      if (!(asciiLetter(c) || asciiDigit(c) || c == '_' || (c == '-' && !last))) return false;
    }
    ++elements;
    if (last) break;
    id.remove_prefix(dot + 1);
  }
  return elements >= 3;
}

bool isSnapName(std::string_view name) {
  const size_t underscore = name.find('_');
  std::string_view snap = name.substr(0, underscore);
  if (snap.empty() || snap.size() > kMaxSnapName) return false;
  if (!std::all_of(snap.begin(), snap.end(), [](char c) { return lowerOrDigit(c) || c == '-'; })) return false;
  if (!std::any_of(snap.begin(), snap.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  if (snap.front() == '-' || snap.back() == '-' || snap.find("--") != std::string_view::npos) return false;
  if (underscore == std::string_view::npos) return true;
  // A second underscore lands in the key and fails the character test; "foo_" fails for its empty
  // key.
  std::string_view key = name.substr(underscore + 1);
  return !key.empty() && key.size() <= kMaxSnapInstanceKey && std::all_of(key.begin(), key.end(), lowerOrDigit);
}

std::optional<sandboxRulePath> sandboxRulePathOf(std::string_view path, bool directory,
                                                 std::span<const std::string> flatpakRoots) {
  if (std::optional<sandboxRulePath> snap = snapRulePath(path, directory)) return snap;
  for (const std::string& root : flatpakRoots) {
    // An empty root would let any absolute path through, so a host folder /app/<id> would pass for
    // an installation; "/" breaks the rule that a prefix has no trailing slash.
    if (root.empty() || root == "/") continue;
    if (std::optional<sandboxRulePath> app = flatpakRulePath(path, directory, root)) return app;
  }
  return std::nullopt;
}

std::vector<std::string> parseFlatpakInstallationPaths(std::string_view text) {
  std::vector<std::string> paths;
  bool inInstallation = false;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The minimum keeps a last line without a newline from removing more than is left.
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches reading off, so its Path lines are ignored.
      inInstallation = line.starts_with("[Installation \"") && line.ends_with("\"]");
      continue;
    }
    if (!inInstallation || !line.starts_with("Path")) continue;
    std::string_view value = line.substr(4);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Also drops longer keys: "PathX=/a" leaves "X=/a", which does not start with "=".
    if (value.empty() || value.front() != '=') continue;
    value.remove_prefix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.empty() || value.front() != '/' || value.find('\0') != std::string_view::npos) continue;
    std::string cleaned = cleanPath(value);
    // Compared after cleaning, so two spellings of one path are kept once.
    if (cleaned != "/" && std::find(paths.begin(), paths.end(), cleaned) == paths.end())
      paths.push_back(std::move(cleaned));
  }
  return paths;
}

sandboxRuleIndex buildSandboxRuleIndex(const Snapshot& s, std::span<const std::string> flatpakRoots) {
  sandboxRuleIndex index;
  // Positions count disabled rules too, because Match compares them with host rule positions and
  // passes them to routeAt. Ascending order is what lets the earliest rule claim a key.
  for (size_t position = 0; position < s.rules.size(); ++position) {
    const Rule& rule = s.rules[position];
    if (!rule.enabled) continue;
    for (const Application& app : rule.applications) {
      const bool directory = app.matchKind == "directory";
      std::optional<sandboxRulePath> named = sandboxRulePathOf(app.path, directory, flatpakRoots);
      if (!named) continue;
      std::string key = appKey(named->kind, named->id);
      // "/snap/bin/foo.bar" is stored in apps as "s:foo.bar", "/snap/foo/12/bin/t" in executables
      // as "s:foo/bin/t". A rule path never has both snapApp and `inside` set.
      if (!named->snapApp.empty()) {
        index.apps.insertFirst(key + "." + named->snapApp, position);
      } else if (named->inside.empty()) {
        index.apps.insertFirst(key, position);
      } else {
        (directory ? index.directories : index.executables).insertFirst(key + named->inside, position);
      }
    }
  }
  return index;
}

Route Match(const Snapshot& s, const ownerPlace& owner) {
  // Declared at function scope because `index` may point into it until the end of the call.
  std::optional<routingIndex> temporary;
  const routingIndex* index = s.index.get();
  if (!index) index = &temporary.emplace(buildRoutingIndex(s));
  // One past the last position stands for no match, and any real position is lower.
  size_t best = s.rules.size();
  if (owner.hostPaths) best = hostRulePosition(*index, s.rules.size(), owner.executable);
  if (owner.app && index->sandbox) {
    const sandboxRuleIndex& sandbox = *index->sandbox;
    // Built from the full instance name, so a rule for snap "foo" does not match an owner
    // "foo_bar".
    const std::string key = appKey(owner.app->kind, owner.app->id);
    considerKey(sandbox.apps, key, best);
    if (!owner.app->snapApp.empty()) considerKey(sandbox.apps, key + "." + owner.app->snapApp, best);
    const std::string_view inside = insidePath(*owner.app, owner.executable);
    if (!inside.empty()) {
      std::string probe = key;
      probe.append(inside);
      considerKey(sandbox.executables, probe, best);
      // Every folder above the executable inside the app, down to the app's
      // own top ("/app" or the revision's root, which name the whole app).
      while (true) {
        const size_t slash = probe.rfind('/');
        // For key "s:foo" and probe "s:foo/bin/sub/t", the folders tried are "s:foo/bin/sub" and
        // "s:foo/bin"; the next slash sits at key.size() and ends the loop. The bare key was
        // already looked up in `apps`.
        if (slash == std::string::npos || slash <= key.size()) break;
        probe.resize(slash);
        considerKey(sandbox.directories, probe, best);
      }
    }
  }
  return routeAt(s, best);
}

}  // namespace velnor
