// Which sandboxed app a process belongs to. Flatpak and snapd start every
// app in a systemd scope (or service) of a fixed name, and each sandbox
// carries its own record of the app: Flatpak's /.flatpak-info inside the
// app's root, a snap's executable under /snap/<name>/. Both are the user's
// own files and names: they tell apps apart for the user's rules and are no
// security boundary; nothing read here is trusted for anything else.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apptraffic/routing/sandbox_paths.h"

namespace velnor {

// The leaf of the process's cgroup v2 path ("0::<path>" line of
// /proc/<pid>/cgroup), or empty.
std::string_view cgroupLeaf(std::string_view cgroupFile);

// systemd's unit name escaping undone: every "\xNN" becomes its byte.
// Nothing for a malformed escape or one that yields "/" or NUL.
std::optional<std::string> systemdUnescape(std::string_view name);

// The app a cgroup leaf names, unconfirmed:
//   app-flatpak-<escaped id>-<n>.scope
//   snap.<snap>.<app>-<uuid>.scope, snap.<snap>.<app>.service,
//   snap.<snap>.hook.<hook>-<uuid>.scope (app "hook.<hook>")
std::optional<sandboxApp> parseSandboxScope(std::string_view leaf);

// The parts of a Flatpak instance's /.flatpak-info the helper reads.
struct flatpakInfo {
  std::string name;     // [Application] name
  std::string appPath;  // [Instance] app-path: the deployed files folder
};

// Key file parsing of /.flatpak-info: groups, "key=value" lines, comments;
// later keys replace earlier ones. Missing keys stay empty.
flatpakInfo parseFlatpakInfo(std::string_view text);

// A Flatpak scope confirmed by its instance's info: the application name is
// the scope's id, and the app path is that app's files folder in one of the
// known installations.
bool flatpakConfirmed(const sandboxApp& scope, const flatpakInfo& info, std::span<const std::string> flatpakRoots);

// A snap scope confirmed by the process's executable: a file of that snap,
// /snap/<snap>/<revision>/... (a parallel instance sees its own snap under
// the plain name).
bool snapConfirmed(const sandboxApp& scope, std::string_view executable);

}  // namespace velnor
