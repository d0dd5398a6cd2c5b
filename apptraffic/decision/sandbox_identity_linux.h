// The sandboxed app of a flow's owner, read from /proc: its cgroup scope,
// confirmed by the sandbox's own data, cached per cgroup; and whether rules
// on host paths may judge its executable at all.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apptraffic/base/mutex.h"
#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/routing/sandbox_paths.h"

namespace velnor {

inline constexpr size_t kMaxFlatpakInfoBytes = 65536;
inline constexpr size_t kMaxCachedSandboxScopes = 1024;

// The Flatpak installations of desktop user `uid`: the system one
// (/var/lib/flatpak), the user's own (~/.local/share/flatpak) and every
// installation a "*.conf" file of `configDirectory` lists. Cleaned, without
// repeats; unreadable parts are left out.
std::vector<std::string> flatpakInstallations(uid_t uid,
                                              std::string_view configDirectory = "/etc/flatpak/installations.d");

// How an owner meets the rules besides its executable path.
struct ownerSandbox {
  std::optional<sandboxApp> app;  // the sandboxed app it belongs to
  bool hostPaths = true;          // see ownerPlace::hostPaths
};

// Identities of sandboxed owners, cached by cgroup. Safe to use from several
// threads.
class sandboxIdentities {
 public:
  // The installations whose apps a Flatpak instance may run from.
  void setFlatpakRoots(std::vector<std::string> roots);

  // The sandbox of `owner`, a process of `uid`. A process in the helper's
  // own mount namespace is judged by host paths; one in another namespace
  // only when /proc/<pid>/exe is the same file (device and inode) as its
  // path names on the host. An owner that is gone, or a pid now used by
  // another process, gets no app and no host paths.
  ownerSandbox lookup(const socketOwner& owner, uid_t uid);

  size_t cachedScopes() const;

 private:
  std::optional<sandboxApp> identify(int processDirectory, std::string_view cgroupPath, std::string_view leaf,
                                     const socketOwner& owner, uid_t uid);

  mutable Mutex mu_;
  std::shared_ptr<const std::vector<std::string>> roots_ GUARDED_BY(mu_) =
      std::make_shared<const std::vector<std::string>>();
  std::unordered_map<std::string, sandboxApp> byCgroup_ GUARDED_BY(mu_);
};

}  // namespace velnor
