// Rules for sandboxed applications. A Flatpak or Snap app runs in its own
// mount namespace, where its executable has another path than on the host
// (/app/bin/... for a Flatpak app) or a path that changes with every update
// (/snap/<name>/<revision>/...). The user picks such an app on the host, so
// a rule holds a host path: inside a Flatpak installation, its exported
// launcher, a snap's folder or its /snap/bin launcher. Here such a host path
// is read as the app it names (and, below the app's files, the path the app
// sees), so that the rule meets the app's processes whatever revision or
// commit runs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/routing/config.h"

namespace velnor {

enum class sandboxKind { flatpak, snap };

// The sandboxed app a process belongs to, as its cgroup scope and the
// sandbox's own data identify it.
struct sandboxApp {
  sandboxKind kind = sandboxKind::flatpak;
  std::string id;       // Flatpak application id, or snap instance name
  std::string snapApp;  // snap: the app, or "hook.<hook>"; empty for Flatpak

  bool operator==(const sandboxApp&) const = default;
};

// The name the diagnostics show: the Flatpak id, or "<snap>.<app>".
std::string sandboxAppName(const sandboxApp& app);

// What a rule's host path names inside a sandbox.
struct sandboxRulePath {
  sandboxKind kind = sandboxKind::flatpak;
  std::string id;       // Flatpak application id or snap name
  std::string snapApp;  // /snap/bin/<snap>.<app>: only that app of the snap
  // The path as the app sees it ("/app/bin/tool" below a Flatpak app's
  // files, "/bin/tool" below a snap revision); empty for the whole app.
  std::string inside;

  bool operator==(const sandboxRulePath&) const = default;
};

// The app a rule path names, for a rule of the given kind (directory or
// executable), or nothing for a path outside every sandbox layout.
// `flatpakRoots` are the Flatpak installations (cleaned, no trailing "/").
// Within an installation <root>:
//   <root>/exports/bin/<id>                          the whole app
//   <root>/app/<id>[/<arch>[/<branch>[/<commit>[/files]]]] (folder)  the whole app
//   <root>/app/<id>/<arch>/<branch>/<commit>/files/<rest>     /app/<rest>
//   <root>/app/<id>/<arch>/<branch>/<commit>/export/bin/<id>  the whole app
// and for snaps:
//   /snap/bin/<snap>, /snap/bin/<snap>.<app>          the snap, or one app of it
//   /snap/<snap>[/<revision>] (folder)               the whole snap
//   /snap/<snap>/<revision>/<rest>                   /<rest> in any revision
// where <revision> may also be "current" (and <arch>/<branch>/<commit>
// "current/active"), so rules made from any revision mean the same.
std::optional<sandboxRulePath> sandboxRulePathOf(std::string_view path, bool directory,
                                                 std::span<const std::string> flatpakRoots);

// A valid Flatpak application id: at least three dot-separated elements of
// ASCII letters, digits, "_" and "-" (no "-" in the last), none starting
// with a digit, at most 255 bytes.
bool isFlatpakAppId(std::string_view id);
// A valid snap instance name: lowercase letters, digits and "-" with at least
// one letter, optionally "_" and an instance key of 1 to 10 lowercase
// letters or digits.
bool isSnapName(std::string_view name);

// The installation paths ("Path=" of every [Installation "..."] group) of a
// Flatpak installations.d configuration file, cleaned; lines that are not
// absolute paths are left out.
std::vector<std::string> parseFlatpakInstallationPaths(std::string_view text);

// Rule positions by sandboxed app, built with the routing index.
struct sandboxRuleIndex {
  PathPositions apps;         // the whole app ("f:<id>", "s:<snap>", "s:<snap>.<app>")
  PathPositions executables;  // "<app key><inside>" of executable rules
  PathPositions directories;  // "<app key><inside>" of directory rules
  bool empty() const { return apps.empty() && executables.empty() && directories.empty(); }
};

// The index of the enabled rules whose paths name a sandboxed app; the
// earliest rule keeps a key, as in the routing index.
sandboxRuleIndex buildSandboxRuleIndex(const Snapshot& snapshot, std::span<const std::string> flatpakRoots);

// How a flow's owner meets the rules.
struct ownerPlace {
  std::string_view executable;  // as /proc/<pid>/exe reads
  // Rules on host paths apply to `executable`: the owner shares the
  // helper's mount namespace, or its executable is the very file the same
  // path names on the host.
  bool hostPaths = true;
  const sandboxApp* app = nullptr;  // the sandboxed app it belongs to, if any
};

// The route for an owner: the earliest enabled rule that names its
// executable (or a directory above it) on the host, when host paths apply,
// or that names its sandboxed app (whole, or by the path the app sees);
// otherwise the fallback.
Route Match(const Snapshot& snapshot, const ownerPlace& owner);

}  // namespace velnor
