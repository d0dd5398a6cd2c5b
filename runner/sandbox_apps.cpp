#include "runner/sandbox_apps.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace app_traffic {
namespace {

constexpr char kSnapBin[] = "/snap/bin/";
constexpr char kSnapDesktopFolder[] = "/var/lib/snapd/desktop/applications";
constexpr char kInstallationsFolder[] = "/etc/flatpak/installations.d";

std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string_view>& elements, size_t from) {
  std::string out;
  for (size_t i = from; i < elements.size(); ++i) out.append("/").append(elements[i]);
  return out;
}

bool IsSnapName(std::string_view name) {
  const std::string_view snap = name.substr(0, name.find('_'));
  return !snap.empty() && std::all_of(snap.begin(), snap.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  }) && std::any_of(snap.begin(), snap.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool IsSnapRevision(std::string_view element) {
  if (element.starts_with("x")) element.remove_prefix(1);
  return !element.empty() && std::all_of(element.begin(), element.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string IconOf(GAppInfo* info) {
  GIcon* icon = g_app_info_get_icon(info);
  if (icon == nullptr) return {};
  if (G_IS_THEMED_ICON(icon)) {
    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
    return names != nullptr && names[0] != nullptr ? names[0] : "";
  }
  gchar* text = g_icon_to_string(icon);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string DesktopString(GAppInfo* info, const char* key) {
  if (!G_IS_DESKTOP_APP_INFO(info)) return {};
  gchar* value = g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), key);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

std::vector<std::string> CommandLine(GAppInfo* info) {
  const char* line = g_app_info_get_commandline(info);
  std::vector<std::string> out;
  gchar** argv = nullptr;
  if (line == nullptr || !g_shell_parse_argv(line, nullptr, &argv, nullptr)) return out;
  for (gchar** arg = argv; *arg != nullptr; ++arg) out.emplace_back(*arg);
  g_strfreev(argv);
  return out;
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The app id a "flatpak run [options] <app>[//branch] [args]" line starts.
std::string FlatpakRunId(const std::vector<std::string>& argv) {
  if (argv.size() < 3 || BaseOf(argv[0]) != "flatpak" || argv[1] != "run") return {};
  for (size_t i = 2; i < argv.size(); ++i) {
    if (argv[i].starts_with("-")) continue;
    std::string ref = argv[i];
    return ref.substr(0, ref.find('/'));
  }
  return {};
}

// The installation whose exported entries hold `file`, or else the first
// installation that has the app.
std::string FlatpakAppFolder(const std::string& id, const std::string& file,
                             const std::vector<std::string>& installations) {
  for (const std::string& root : installations) {
    if (!file.empty() && file.starts_with(root + "/exports/share/applications/") && IsDirectory(root + "/app/" + id))
      return root + "/app/" + id;
  }
  for (const std::string& root : installations) {
    if (IsDirectory(root + "/app/" + id)) return root + "/app/" + id;
  }
  return {};
}

}  // namespace

bool IsFlatpakAppId(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = id;
  while (true) {
    const size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 3) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      (c == '-' && i + 1 < parts.size());
      if (!ok) return false;
    }
  }
  return true;
}

std::vector<std::string> FlatpakInstallations() {
  std::vector<std::string> candidates = {std::string(g_get_user_data_dir()) + "/flatpak", "/var/lib/flatpak"};
  if (GDir* dir = g_dir_open(kInstallationsFolder, 0, nullptr)) {
    std::vector<std::string> names;
    while (const gchar* name = g_dir_read_name(dir)) {
      if (g_str_has_suffix(name, ".conf")) names.emplace_back(name);
    }
    g_dir_close(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      GKeyFile* file = g_key_file_new();
      const std::string path = std::string(kInstallationsFolder) + "/" + name;
      if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar** groups = g_key_file_get_groups(file, nullptr);
        for (gchar** group = groups; group != nullptr && *group != nullptr; ++group) {
          if (!g_str_has_prefix(*group, "Installation \"")) continue;
          gchar* value = g_key_file_get_string(file, *group, "Path", nullptr);
          if (value != nullptr && value[0] == '/') candidates.emplace_back(value);
          g_free(value);
        }
        g_strfreev(groups);
      }
      g_key_file_free(file);
    }
  }
  std::vector<std::string> roots;
  for (const std::string& candidate : candidates) {
    const std::string root = Canonical(candidate);
    if (!root.empty() && root != "/" && IsDirectory(root) && std::find(roots.begin(), roots.end(), root) == roots.end())
      roots.push_back(root);
  }
  return roots;
}

std::vector<std::string> SandboxEntryFolders(const std::vector<std::string>& installations) {
  std::vector<std::string> folders;
  for (const std::string& root : installations) folders.push_back(root + "/exports/share/applications");
  folders.emplace_back(kSnapDesktopFolder);
  return folders;
}

std::optional<ApplicationRecord> SandboxedEntry(GAppInfo* info, const std::string& file,
                                                const std::vector<std::string>& installations) {
  const std::vector<std::string> argv = CommandLine(info);
  const char* display = g_app_info_get_name(info);
  const char* desktopId = g_app_info_get_id(info);
  ApplicationRecord record;
  record.name = display != nullptr ? display : "";
  record.icon = IconOf(info);
  record.bundleId = desktopId != nullptr ? desktopId : "";

  std::string flatpak = DesktopString(info, "X-Flatpak");
  if (flatpak.empty()) flatpak = FlatpakRunId(argv);
  if (!flatpak.empty()) {
    if (!IsFlatpakAppId(flatpak)) return std::nullopt;
    record.path = FlatpakAppFolder(flatpak, file, installations);
    if (record.path.empty()) return std::nullopt;
    record.directory = true;
    return record;
  }

  // A snap's entry runs its launcher, often through "env VAR=... ".
  std::string launcher;
  for (const std::string& arg : argv) {
    if (arg.starts_with(kSnapBin) && arg.find('/', sizeof kSnapBin - 1) == std::string::npos) {
      launcher = arg;
      break;
    }
  }
  const std::string instance = DesktopString(info, "X-SnapInstanceName");
  if (launcher.empty() && !instance.empty()) launcher = kSnapBin + instance;
  if (launcher.empty()) return std::nullopt;
  const std::string name = launcher.substr(sizeof kSnapBin - 1);
  if (!IsSnapName(name.substr(0, name.find('.')))) return std::nullopt;
  record.path = launcher;
  record.directory = false;
  return record;
}

std::optional<ApplicationRecord> StableSandboxPath(const std::string& picked, const std::string& resolved,
                                                   bool directory, const std::vector<std::string>& installations) {
  // Launchers are links to a program that starts the app: the link is what
  // names the app.
  if (!directory) {
    const std::vector<std::string_view> e = Elements(picked);
    if (picked.starts_with(kSnapBin) && e.size() == 3 && IsSnapName(std::string(e[2]).substr(0, e[2].find('.'))))
      return ApplicationRecord{picked, std::string(e[2]), false, {}, {}};
    for (const std::string& root : installations) {
      if (picked.starts_with(root + "/exports/bin/")) {
        const std::string id = picked.substr(root.size() + 13);
        if (IsFlatpakAppId(id)) return ApplicationRecord{picked, id, false, {}, {}};
      }
    }
  }

  const std::vector<std::string_view> e = Elements(resolved);
  // /snap/<name>/<revision>/<rest>
  if (e.size() >= 2 && e[0] == "snap" && e[1] != "bin" && IsSnapName(e[1])) {
    const std::string snap = "/snap/" + std::string(e[1]);
    if (directory || e.size() < 4 || !IsSnapRevision(e[2]))
      return ApplicationRecord{snap, std::string(e[1]), true, {}, {}};
    const std::string path = snap + "/current" + Join(e, 3);
    return ApplicationRecord{path, BaseOf(path), false, {}, {}};
  }
  for (const std::string& root : installations) {
    if (!resolved.starts_with(root + "/app/")) continue;
    const std::string inInstallation = resolved.substr(root.size());
    const std::vector<std::string_view> r = Elements(inInstallation);
    if (r.size() < 2 || !IsFlatpakAppId(std::string(r[1]))) continue;
    const std::string app = root + "/app/" + std::string(r[1]);
    // <arch>/<branch>/<commit>/files/<rest>
    if (directory || r.size() < 7 || r[5] != "files") return ApplicationRecord{app, std::string(r[1]), true, {}, {}};
    const std::string path = app + "/current/active/files" + Join(r, 6);
    return ApplicationRecord{path, BaseOf(path), false, {}, {}};
  }
  return std::nullopt;
}

}  // namespace app_traffic
