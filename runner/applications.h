// The application catalogue (installed desktop applications and the user's
// running programs), resolution of a path the user picked, and the location
// and staging of the helper program. Paths produced here are canonical, since
// the helper matches them against the executables of running processes.
// Runs on the bridge's worker thread; keeps no state between calls.
#pragma once

#include <string>
#include <vector>

namespace app_traffic {

// One application record: "platform" "linux", "path", "name", for folders
// "match_kind" "directory", and when known "icon" and "bundle_id" (see
// ApplicationValue in bridge.h).
struct ApplicationRecord {
  std::string path;
  std::string name;
  bool directory = false;
  std::string icon;      // icon name or serialized icon of the desktop entry
  std::string bundleId;  // desktop entry id of a Flatpak or Snap app

  bool operator==(const ApplicationRecord&) const = default;
};

// Installed desktop applications (launcher wrappers left out; Flatpak and
// Snap apps, also from their installations' exported entries, by the stable
// path of the app) and the user's running programs, ordered byte-wise by
// path.
std::vector<ApplicationRecord> Applications();

// The record for a folder the user may read and search, or for an executable
// ELF file; throws std::runtime_error with the text for the UI otherwise.
// Inside a Flatpak installation or below /snap the record holds the app's
// stable path (sandbox_apps.h); their launchers name the app.
ApplicationRecord ResolveApplication(const std::string& path);

// The canonical path of an executable ELF file, or "" for anything else.
std::string CanonicalExecutable(const std::string& path);

// The text after the last "/" (all of it when there is none).
std::string BaseName(const std::string& path);

ApplicationRecord Application(const std::string& path, const std::string& name);

// The client's own executable ("" when unreadable or 4,096 bytes or longer).
std::string ExecutablePath();

// VelnorAppTraffic beside the client, or "" when the client's path is unknown.
std::string HelperPath();

// The path pkexec must run. From an AppImage or a FUSE file system the helper
// is copied once into a private directory recorded in `staged_dir`; later
// calls reuse it while it is still exactly the helper (owner, mode, links,
// size and content, opened without following links) and stage afresh
// otherwise. Throws std::runtime_error with the text for the UI.
std::string StageHelper(std::string& staged_dir);

// Writes `bytes` as `dir`/VelnorAppTraffic (exclusive, no-follow, mode 0500)
// and checks the copy reads back equal. Returns false, removing only what it
// created itself, when any step fails.
bool WriteVerifiedCopy(const std::string& dir, const std::string& bytes);

// Removes a staged copy and its directory; errors are ignored.
void RemoveStagedHelper(const std::string& staged_dir);

}  // namespace app_traffic
