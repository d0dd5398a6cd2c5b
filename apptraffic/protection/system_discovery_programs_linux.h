// Protected programs: where the Tervanet mesh daemon, RustDesk and Syncthing
// (with its tray client) are installed - as systemd services, as desktop
// entries of the system or the desktop user, or in the usual program
// directories - and proof that each found executable really is that program
// and cannot be replaced by another user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apptraffic/base/result.h"

namespace velnor {

// Called whenever a discovery has finished one more of its checks, from any
// of the threads it uses; lets a watcher tell a slow discovery from a stuck
// one.
using DiscoveryProgress = std::function<void()>;

// Every protected executable found, by its fully resolved path (all values
// true); empty when none is installed. An installed program that fails a
// check fails the whole lookup: nothing partial is returned. systemctl runs
// only when one of the unit files exists.
Result<std::map<std::string, bool>> protectedPrograms(uint32_t uid, const DiscoveryProgress& progress = {});

// The desktop-entry and program-directory part of protectedPrograms.
Outcome protectedDesktopProgram(uint32_t uid, std::map<std::string, bool>& programs,
                                const DiscoveryProgress& progress = {});

// Resolves every symbolic link in `path` and checks that the file is a
// regular executable writable by neither group nor others, owned by root or
// `allowedUid`, and that every directory above it (up to "/") is owned the
// same way and writable by neither group nor others.
Result<std::string> protectedInstalledProgram(const std::string& path, std::optional<uid_t> allowedUid);

// protectedInstalledProgram, and the resolved file's base name must be
// `expected` (any letter case).
Result<std::string> protectedProgramIdentity(const std::string& path, std::string_view expected,
                                             std::optional<uid_t> allowedUid);

}  // namespace velnor
