// The recovery marker: a file next to the control socket saying that capture
// of the user may still be in force. Nothing in this system creates it; the
// helper honours and removes it, and the desktop client tests it the same
// way. Because it sits in /run and root acts on it, it counts only when it is
// a regular root-owned file with one link that nobody else may write.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/result.h"

namespace velnor {

inline constexpr std::string_view kTextUnsafeMarker = "unsafe application recovery marker";

// Regular file, owner 0, exactly one link, neither group nor other write.
bool safeRecoveryMarker(const struct stat& st);

// Opens the marker read-only without following a link in its last element;
// the open error passes unchanged, an unsafe file gives "unsafe application
// recovery marker".
Result<UniqueFd> openRecoveryMarker(uint32_t uid);
Result<UniqueFd> openRecoveryMarkerAt(const std::string& path);

// Present when it opens safely; absent when it does not exist.
Result<bool> recoveryMarkerExists(uint32_t uid);

// Deletes a safe marker; an absent one is fine, an unsafe one is left alone.
Outcome removeRecoveryMarker(uint32_t uid);

}  // namespace velnor
