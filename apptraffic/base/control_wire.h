// What the helper and its desktop client agree on about the per-user control
// socket: where it and the files named after it live, and how large one
// length-prefixed frame body may be. Both sides include this header; it
// makes no system calls, so the client needs nothing else of the helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor {

// Largest body of one frame, in either direction.
inline constexpr std::size_t kMaxControlBody = 5'242'880;

inline constexpr std::string_view kControlSocketPrefix = "/run/velnor-app-traffic-";

// "/run/velnor-app-traffic-<uid>.sock"
inline std::string controlSocketPath(std::uint32_t uid) {
  return std::string(kControlSocketPrefix) + std::to_string(uid) + ".sock";
}
// The single-instance lock beside the socket.
inline std::string lockFilePath(std::uint32_t uid) { return controlSocketPath(uid) + ".lock"; }
// The marker a helper leaves while capture may still be installed.
inline std::string recoveryMarkerPath(std::uint32_t uid) { return controlSocketPath(uid) + ".recovery"; }

}  // namespace velnor
