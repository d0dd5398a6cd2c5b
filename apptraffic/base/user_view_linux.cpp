/*
 * Looks up a user's groups, then applies them with the uid to one short-lived thread. userView
 * reports no failure: it starts from the overflow group and fills in what the lookups yield, while
 * runAsUserView verifies each switch before the work starts.
 */
#include "apptraffic/base/user_view_linux.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace velnor {

namespace {

constexpr gid_t kOverflowGid = 65534;

}  // namespace

UserView userView(uid_t uid) {
  UserView view{uid, kOverflowGid, {}};
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    // The buffer doubles until the entry fits or it reaches 1 MiB. It must outlive the group
    // lookup below, because entry.pw_name points into it.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_name == nullptr) return view;
    break;
  }
  view.gid = entry.pw_gid;
  int count = 32;
  std::vector<gid_t> groups;
  for (int tries = 0; tries < 8; ++tries) {
    groups.resize(static_cast<size_t>(count));
    int wanted = count;
    // When the array is too small, wanted receives the needed size: with 40 groups, the first try
    // at 32 fails and the second at 40 succeeds.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &wanted) >= 0) {
      groups.resize(static_cast<size_t>(wanted));
      view.groups = std::move(groups);
      return view;
    }
    if (wanted <= count) break;
    count = wanted;
  }
  view.groups = {entry.pw_gid};
  return view;
}

Outcome runAsUserView(const UserView& view, const std::function<void()>& work) {
  Outcome switched = success();
  std::thread worker([&] {
    // Raw system calls: the C library's setgroups changes every thread of
    // the process, the system call only this one. setfsuid and setfsgid
    // report the previous value; asking with an invalid id reads it back.
    if (::syscall(SYS_setgroups, view.groups.size(), view.groups.data()) != 0) {
      switched = errnoError("setgroups");
      return;
    }
    ::setfsgid(view.gid);
    if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != view.gid) {
      switched = Error("setfsgid: " + std::to_string(view.gid));
      return;
    }
    ::setfsuid(view.uid);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != view.uid) {
      switched = Error("setfsuid: " + std::to_string(view.uid));
      return;
    }
    work();
  });
  // The lambda captures locals by reference, so the join must come before returning. An exception
  // leaving work would terminate the process.
  worker.join();
  return switched;
}

}  // namespace velnor
