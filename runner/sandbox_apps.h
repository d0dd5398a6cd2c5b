// Flatpak and Snap apps in the catalogue. Their programs run in their own
// mount namespaces from folders that change with every update, so a rule
// holds a path that stays: a Flatpak app's folder in its installation (a
// folder rule over the whole app), its program below the deployed files
// through the installation's "current/active" links, a snap's folder,
// launcher or program through its "current" revision. The helper reads such
// paths as the app they name.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "runner/applications.h"

namespace app_traffic {

// The Flatpak installations of the user, canonical: the user's own
// (~/.local/share/flatpak), the system one (/var/lib/flatpak) and those the
// "*.conf" files of /etc/flatpak/installations.d list; only those that exist.
std::vector<std::string> FlatpakInstallations();

// The app record of a desktop entry that starts a Flatpak app (its
// "X-Flatpak" key, or an Exec of "flatpak run ... <app id>") or a snap (its
// "X-SnapInstanceName" key, or an Exec of a /snap/bin launcher); nothing for
// any other entry. `file` is where the entry was read from (may be empty).
std::optional<ApplicationRecord> SandboxedEntry(GAppInfo* info, const std::string& file,
                                                const std::vector<std::string>& installations);

// The folders holding the exported desktop entries of the installations and
// of snapd.
std::vector<std::string> SandboxEntryFolders(const std::vector<std::string>& installations);

// The stable form of a picked path inside a Flatpak installation or below
// /snap (see above), or nothing for a path outside them. `resolved` is the
// canonical path, `directory` whether it is a folder; an executable must
// already have been found to be one.
std::optional<ApplicationRecord> StableSandboxPath(const std::string& picked, const std::string& resolved,
                                                   bool directory, const std::vector<std::string>& installations);

// A valid Flatpak application id (three or more dot-separated elements).
bool IsFlatpakAppId(const std::string& id);

}  // namespace app_traffic
