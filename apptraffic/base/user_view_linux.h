// Looking at the file system the way a desktop user does. Paths the user
// names or controls (rule directories, entries in the user's home) are
// examined with the user's file-system uid, gid and groups, so root's access
// rights never reach through them: what the user cannot see stays unseen,
// and a link the user plants cannot make root open a device, a FIFO or
// another user's file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "apptraffic/base/result.h"

namespace velnor {

struct UserView {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The user's primary group and groups from the user database. A uid without
// an entry gets the overflow group and no supplementary groups, which grants
// nothing beyond what the uid itself is granted.
UserView userView(uid_t uid);

// Runs `work` on a short-lived thread whose file-system credentials are
// `view` (the switch is per thread and ends with it; nothing else of the
// process changes). When the switch cannot be made, `work` does not run and
// the error says why.
Outcome runAsUserView(const UserView& view, const std::function<void()>& work);

}  // namespace velnor
