/*
 * Recognises Flatpak and snap apps by their cgroup names and checks that claim against a second
 * source. cgroupLeaf takes the last element of the cgroup path, and parseSandboxScope unescapes it
 * and tries the Flatpak pattern, then the snap one. The result is only what the name claims until
 * flatpakConfirmed compares it with the output of parseFlatpakInfo, or snapConfirmed with the
 * executable's path. The functions share no state, and the callers supply the text.
 */
#include "apptraffic/decision/sandbox_identity.h"

#include <algorithm>

namespace velnor {

namespace {

constexpr std::string_view kFlatpakScopePrefix = "app-flatpak-";
constexpr std::string_view kScopeSuffix = ".scope";
constexpr std::string_view kServiceSuffix = ".service";
constexpr std::string_view kSnapPrefix = "snap.";
constexpr size_t kUuidSize = 36;

// Empty text fails, so a Flatpak scope without its number and a snap revision of just "x" are
// refused.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 8-4-4-4-12 hexadecimal digits.
bool isUuid(std::string_view text) {
  if (text.size() != kUuidSize) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23; the last 12 digits
    // end at 36.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

bool isSnapAppName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "<app>-<uuid>" (or the older "<app>.<uuid>") without the uuid.
std::optional<std::string_view> withoutUuid(std::string_view text) {
  // Room for the uuid, its separator and at least one character of name, which also keeps the
  // index below in range.
  if (text.size() < kUuidSize + 2) return std::nullopt;
  const char separator = text[text.size() - kUuidSize - 1];
  if ((separator != '-' && separator != '.') || !isUuid(text.substr(text.size() - kUuidSize))) return std::nullopt;
  return text.substr(0, text.size() - kUuidSize - 1);
}

std::optional<sandboxApp> flatpakScope(std::string_view name) {
  if (!name.starts_with(kFlatpakScopePrefix) || !name.ends_with(kScopeSuffix)) return std::nullopt;
  name.remove_prefix(kFlatpakScopePrefix.size());
  name.remove_suffix(kScopeSuffix.size());
  // The last dash splits off the number, since the unescaped id may hold dashes itself:
  // "org.example.My-App-123" gives "org.example.My-App" and "123". The number is checked, then
  // dropped.
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || !allDigits(name.substr(dash + 1))) return std::nullopt;
  std::string_view id = name.substr(0, dash);
  if (!isFlatpakAppId(id)) return std::nullopt;
  return sandboxApp{sandboxKind::flatpak, std::string(id), {}};
}

std::optional<sandboxApp> snapScope(std::string_view name) {
  if (!name.starts_with(kSnapPrefix)) return std::nullopt;
  name.remove_prefix(kSnapPrefix.size());
  std::string_view rest;
  // The "snap." prefix is already gone, so a unit called plain "snap.service" cannot use one dot
  // for both prefix and suffix. Services carry no uuid; scopes must.
  if (name.ends_with(kServiceSuffix)) {
    rest = name.substr(0, name.size() - kServiceSuffix.size());
  } else if (name.ends_with(kScopeSuffix)) {
    std::optional<std::string_view> app = withoutUuid(name.substr(0, name.size() - kScopeSuffix.size()));
    if (!app) return std::nullopt;
    rest = *app;
  } else {
    return std::nullopt;
  }
  // The first dot ends the snap name, so "foo.hook.install" gives snap "foo" and app
  // "hook.install". isSnapAppName refuses dots, which is why hooks need their own branch below.
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view snap = rest.substr(0, dot);
  std::string_view app = rest.substr(dot + 1);
  if (!isSnapName(snap)) return std::nullopt;
  if (app.starts_with("hook.")) {
    if (!isSnapAppName(app.substr(5))) return std::nullopt;
  } else if (!isSnapAppName(app)) {
    return std::nullopt;
  }
  return sandboxApp{sandboxKind::snap, std::string(snap), std::string(app)};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view cgroupLeaf(std::string_view cgroupFile) {
  while (!cgroupFile.empty()) {
    const size_t end = std::min(cgroupFile.find('\n'), cgroupFile.size());
    std::string_view line = cgroupFile.substr(0, end);
    // Capped so that a last line without a newline does not step past the end.
    cgroupFile.remove_prefix(std::min(end + 1, cgroupFile.size()));
    // Only the cgroup v2 line starts this way; v1 hierarchies are skipped. A process in the root
    // cgroup, "0::/", gives an empty leaf.
    if (!line.starts_with("0::/")) continue;
    return line.substr(line.rfind('/') + 1);
  }
  return {};
}

std::optional<std::string> systemdUnescape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out.push_back(name[i]);
      continue;
    }
    // An escape takes four characters, so a cut one such as "\x2" fails here. "\x2d" gives 2 * 16
    // + 13 = 45, a dash.
    if (i + 3 >= name.size() || name[i + 1] != 'x') return std::nullopt;
    const int high = hexValue(name[i + 2]);
    const int low = hexValue(name[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0' || c == '/') return std::nullopt;
    out.push_back(c);
    i += 3;
  }
  return out;
}

std::optional<sandboxApp> parseSandboxScope(std::string_view leaf) {
  // Unescaping comes first because the patterns match plain text: a dash inside a Flatpak id
  // arrives as "\x2d".
  std::optional<std::string> name = systemdUnescape(leaf);
  if (!name) return std::nullopt;
  if (std::optional<sandboxApp> flatpak = flatpakScope(*name)) return flatpak;
  return snapScope(*name);
}

flatpakInfo parseFlatpakInfo(std::string_view text) {
  flatpakInfo info;
  std::string_view group;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A header without its "]" clears the group, so the keys after it are not credited to the
      // group before.
      group = line.back() == ']' ? line.substr(1, line.size() - 2) : std::string_view();
      continue;
    }
    // Only the first "=" splits the line, so a value may contain more of them.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (group == "Application" && key == "name") info.name = std::string(value);
    if (group == "Instance" && key == "app-path") info.appPath = std::string(value);
  }
  return info;
}

bool flatpakConfirmed(const sandboxApp& scope, const flatpakInfo& info, std::span<const std::string> flatpakRoots) {
  if (scope.kind != sandboxKind::flatpak || info.name != scope.id || info.appPath.empty()) return false;
  // The files folder of a deployed commit: <root>/app/<id>/<arch>/<branch>/<commit>/files.
  std::optional<sandboxRulePath> named = sandboxRulePathOf(info.appPath, true, flatpakRoots);
  if (!named || named->kind != sandboxKind::flatpak || named->id != scope.id || !named->inside.empty()) return false;
  std::string_view path = info.appPath;
  if (!path.ends_with("/files")) return false;
  path.remove_suffix(6);
  // Exactly three folders between the app's folder and files/.
  for (int i = 0; i < 3; ++i) {
    const size_t slash = path.rfind('/');
    // An empty folder name, as in "a//b", must not count as one of the three.
    if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
    path = path.substr(0, slash);
  }
  // For "/var/lib/flatpak/app/org.example.App/x86_64/stable/abc/files" the loop drops "abc",
  // "stable" and "x86_64", leaving a path that ends in "/app/org.example.App". The leading slash
  // makes the whole folder name match, not just its tail.
  return path.ends_with("/app/" + scope.id);
}

bool snapConfirmed(const sandboxApp& scope, std::string_view executable) {
  if (scope.kind != sandboxKind::snap) return false;
  // Tries the full id, then the part before "_": "foo_bar" also accepts files under "/snap/foo/".
  // Without an underscore both candidates are the same.
  for (std::string_view snap : {std::string_view(scope.id), std::string_view(scope.id).substr(0, scope.id.find('_'))}) {
    std::string prefix = "/snap/";
    prefix.append(snap).append("/");
    if (!executable.starts_with(prefix)) continue;
    std::string_view rest = executable.substr(prefix.size());
    const size_t slash = rest.find('/');
    // Needs a revision folder with something below it; "/snap/foo/12/" alone confirms nothing.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
    std::string_view revision = rest.substr(0, slash);
    // Locally installed snaps have revisions such as "x12". Names that are not numbers, such as
    // "current", fail the digit check.
    if (revision.starts_with("x")) revision.remove_prefix(1);
    if (allDigits(revision)) return true;
  }
  return false;
}

}  // namespace velnor
