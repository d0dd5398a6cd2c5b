/*
 * Collects program paths from desktop entries, program directories and systemd units, and puts a
 * path into the result map only once its links are resolved and its owner, mode, parent
 * directories and base name have been checked. Lookups below the desktop user's home run inside
 * runAsUserView, the others directly in the caller. Both passes write into slots by index, and the
 * map is filled from those slots afterwards. The unit step follows, needs the login name for the
 * per-user Syncthing unit and accepts root-owned programs alone. An absent file is skipped, while
 * a failed check ends the lookup.
 */
#include "apptraffic/protection/system_discovery_programs_linux.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/protection/system_discovery_parse.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "apptraffic/base/user_view_linux.h"

namespace velnor {

namespace {

// Largest entry accepted; a file of exactly this size still passes desktopEntryAcceptable().
constexpr off_t kMaxDesktopEntryBytes = 65536;

struct DesktopUser {
  std::string name;
  std::string home;
};

// Looks the uid up in the user database. An unknown uid, a failed lookup and an unusable home give
// the same empty result, and each caller chooses its own error text for it.
std::optional<DesktopUser> lookupUser(uint32_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system suggests no size, so the buffer then starts at 16384
  // bytes.
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the record. It doubles until it holds at least 1
    // MiB (16384 gets there after six doublings); after that ERANGE counts as a failure, so the
    // loop ends.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  // The fields of `entry` point into `buf`, so they are copied into strings before the buffer goes
  // away.
  DesktopUser user{entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : ""};
  // A relative or empty home would make the user's directories relative to
  // the helper's own working directory.
  if (user.name.empty() || !user.home.starts_with("/")) return std::nullopt;
  return user;
}

// Joins with exactly one slash: "/home/a/" and "bin" give "/home/a/bin", and "/" and "bin" give
// "/bin".
std::string joinPath(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += rest;
  return out;
}

// Returns "/" for a file directly below the root and for a name without a slash, so repeated calls
// always arrive at "/"; the directory loop in protectedInstalledProgram() ends on that.
std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Root is accepted in every case. Without an `allowedUid` nobody else is, which is how service
// programs are checked.
bool ownerAllowed(uid_t owner, std::optional<uid_t> allowedUid) {
  return owner == 0 || (allowedUid && owner == *allowedUid);
}

// The rules for an entry file, run twice: on the path before it is opened and on the descriptor
// afterwards. 0022 covers the write bits of group and others, so mode 0644 passes and 0664 does
// not.
bool desktopEntryAcceptable(const struct stat& st, uid_t uid) {
  return (st.st_uid == 0 || st.st_uid == uid) && st.st_size <= kMaxDesktopEntryBytes && (st.st_mode & 0022) == 0 &&
         S_ISREG(st.st_mode);
}

// Reads a desktop entry whose status was already accepted, making sure the
// file opened is the one checked (the user may swap files in their own
// directories at any time).
Result<std::string> readDesktopEntry(const std::string& path, const struct stat& checked, uid_t uid) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the check,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errnoError(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError(path);
  // An equal device and inode show that the descriptor belongs to the file that was checked. The
  // rules are applied again because owner, mode or size may have changed in between.
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino || !desktopEntryAcceptable(st, uid))
    return Error(std::string(kTextDesktopEntryAccess));
  std::string content;
  char buf[8192];
  while (content.size() < static_cast<size_t>(kMaxDesktopEntryBytes)) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(path);
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  // The loop tests the size before each read, so a file that grows while it is read can overshoot
  // the limit by part of a buffer; the excess is cut off.
  if (content.size() > static_cast<size_t>(kMaxDesktopEntryBytes)) content.resize(kMaxDesktopEntryBytes);
  return content;
}

// The content of an acceptable desktop entry; nothing when there is none.
using DesktopEntryRead = Result<std::optional<std::string>>;

// Checks the path before opening it, so that something already seen to be a device or FIFO is not
// opened at all. stat() follows links, so a link whose target is missing counts as no entry.
DesktopEntryRead statAndReadDesktopEntry(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errnoError(path);
  }
  if (!desktopEntryAcceptable(st, uid)) return Error(std::string(kTextDesktopEntryAccess));
  auto content = readDesktopEntry(path, st, uid);
  if (!content) return content.error();
  return std::optional<std::string>(std::move(*content));
}

// One desktop entry to look at. `expected` is a view into the constant table kDesktopEntries, so
// it stays valid for as long as the candidate does.
struct DesktopCandidate {
  std::string path;
  std::string_view expected;
  bool inHome;  // below the desktop user's home: the user controls every name on the way
};

// Entry file name and the base name its program must have. Several files may lead to the same
// program.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDesktopEntries = {{
    {"rustdesk.desktop", "rustdesk"},
    {"syncthing.desktop", "syncthing"},
    {"syncthing-start.desktop", "syncthing"},
    {"syncthingtray.desktop", "syncthingtray"},
    // The tray client's entry under its application id.
    {"io.github.martchus.syncthingtray.desktop", "syncthingtray"},
}};

constexpr std::array<std::string_view, 4> kUnitDirs = {"/etc/systemd/system", "/run/systemd/system",
                                                       "/usr/lib/systemd/system", "/lib/systemd/system"};

}  // namespace

// Every check works on the path realpath() returned, which has no links left in it, so the
// directories walked below are the ones that really hold the file.
Result<std::string> protectedInstalledProgram(const std::string& path, std::optional<uid_t> allowedUid) {
  char resolvedBuf[PATH_MAX];
  if (::realpath(path.c_str(), resolvedBuf) == nullptr) return errnoError(path);
  std::string resolved = resolvedBuf;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return errnoError(resolved);
  if (!ownerAllowed(st.st_uid, allowedUid) || !S_ISREG(st.st_mode) || (st.st_mode & 0022) != 0 ||
      (st.st_mode & 0111) == 0)
    return Error(std::string(kTextProgramAccess));
  // Whoever can write to a directory can swap what lies in it, so each level counts. For
  // /usr/local/bin/syncthing the loop visits /usr/local/bin, /usr/local and /usr, then stops at
  // "/".
  for (std::string dir = parentDir(resolved); dir != "/"; dir = parentDir(dir)) {
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || (ds.st_mode & 0022) != 0)
      return Error(std::string(kTextProgramDirWritable));
    if (!ownerAllowed(ds.st_uid, allowedUid)) return Error(std::string(kTextProgramDirOwner));
  }
  return resolved;
}

Result<std::string> protectedProgramIdentity(const std::string& path, std::string_view expected,
                                             std::optional<uid_t> allowedUid) {
  auto resolved = protectedInstalledProgram(path, allowedUid);
  if (!resolved) return resolved.error();
  // The name is compared after resolving, so a link called "syncthing" that leads to a different
  // program is refused.
  if (!baseNameIs(*resolved, expected)) return Error(std::string(kTextProgramIdentity));
  return resolved;
}

namespace {

// protectedProgramIdentity for a path the user's home supplies, called on a
// thread with the user's file-system rights. A path that cannot be resolved
// gets one fixed text whatever the system said, so the answer tells nothing
// about where it led.
Result<std::string> homeProgramIdentity(const std::string& path, std::string_view expected, uid_t owner) {
  auto resolved = protectedProgramIdentity(path, expected, owner);
  // Only errors that carry a code are replaced; the others, such as kTextProgramIdentity, pass
  // through as they are.
  if (!resolved && resolved.error().code() != 0) return Error(std::string(kTextDesktopEntryPath));
  return resolved;
}

}  // namespace

// Adds to `programs` while walking the results, so after an error the map may already hold the
// paths that came before it and the caller has to discard it, as protectedPrograms() does.
Outcome protectedDesktopProgram(uint32_t uid, std::map<std::string, bool>& programs,
                                const DiscoveryProgress& progress) {
  // The callback is optional, and calling an empty std::function would throw.
  auto step = [&progress] {
    if (progress) progress();
  };
  auto user = lookupUser(uid);
  if (!user) return Error(std::string(kTextNoDesktopUser));
  const uid_t owner = static_cast<uid_t>(uid);

  const std::string userApplications = joinPath(user->home, ".local/share/applications");
  const std::string userAutostart = joinPath(user->home, ".config/autostart");
  std::vector<DesktopCandidate> candidates;
  for (const std::string& dir :
       {std::string("/usr/share/applications"), std::string("/usr/local/share/applications"), userApplications,
        userAutostart}) {
    for (const auto& [file, expected] : kDesktopEntries) {
      // RustDesk starting itself at login is not how it is installed.
      if (dir == userAutostart && file == "rustdesk.desktop") continue;
      candidates.push_back({joinPath(dir, file), expected, dir == userApplications || dir == userAutostart});
    }
  }

  // Everything the home decides - its entries, the programs they name, the
  // programs in its directories - is read and resolved with the user's own
  // file-system rights: a link there must not make root open what it points
  // to (a device, a FIFO, a file the user may not read), nor answer for root
  // what lies behind directories the user cannot see.
  using Found = Result<std::optional<std::string>>;
  // Gives the resolved program of one entry, no value when the entry does not exist, or an error.
  // It has to run with the rights that match `inHome`, which the two passes below see to.
  auto checkEntry = [&](const DesktopCandidate& candidate) -> Found {
    auto read = statAndReadDesktopEntry(candidate.path, owner);
    if (!read) return read.error();
    if (!read->has_value()) return std::optional<std::string>();
    auto executable = desktopProtectedExecutable(**read, candidate.expected);
    if (!executable) return executable.error();
    std::string path = *executable;
    // An Exec= value is either the bare program name or an absolute path. A bare name is looked up
    // with trustedTool() and then goes through the same identity check as a path.
    if (path == candidate.expected) {
      auto tool = trustedTool(candidate.expected);
      if (!tool) return tool.error();
      path = *tool;
    }
    auto resolved = candidate.inHome ? homeProgramIdentity(path, candidate.expected, owner)
                                     : protectedProgramIdentity(path, candidate.expected, owner);
    if (!resolved) return resolved.error();
    return std::optional<std::string>(std::move(*resolved));
  };
  // lstat() looks at the name itself, so a dangling link counts as present and then fails to
  // resolve, instead of being skipped as not installed.
  auto checkProgram = [&](const std::string& path, std::string_view name, bool inHome) -> Found {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return inHome ? Error(std::string(kTextDesktopEntryPath)) : errnoError(path);
    }
    auto resolved =
        inHome ? homeProgramIdentity(path, name, owner) : protectedProgramIdentity(path, name, owner);
    if (!resolved) return resolved.error();
    return std::optional<std::string>(std::move(*resolved));
  };

  // An empty slot has not been checked yet, while a filled slot without a path means nothing is
  // installed there.
  std::vector<std::optional<Found>> entries(candidates.size());
  struct ProgramCandidate {
    std::string path;
    std::string_view name;
    bool inHome;
  };
  std::vector<ProgramCandidate> programCandidates;
  for (const auto& [dir, inHome] : {std::pair{std::string("/usr/bin"), false},
                                     std::pair{std::string("/usr/local/bin"), false},
                                     std::pair{joinPath(user->home, ".local/bin"), true},
                                     std::pair{joinPath(user->home, "bin"), true}}) {
    for (std::string_view name : {std::string_view("syncthing"), std::string_view("syncthingtray")})
      programCandidates.push_back({joinPath(dir, name), name, inHome});
  }
  std::vector<std::optional<Found>> found(programCandidates.size());

  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].inHome) entries[i] = checkEntry(candidates[i]);
    // Reported for skipped candidates too, so the number of calls is fixed: 19 entries and 8
    // program paths in each of two passes make 54.
    step();
  }
  for (size_t i = 0; i < programCandidates.size(); ++i) {
    const ProgramCandidate& p = programCandidates[i];
    if (!p.inHome) found[i] = checkProgram(p.path, p.name, false);
    step();
  }
  // Second pass, filling exactly the slots the first one left empty.
  Outcome asUser = runAsUserView(userView(owner), [&] {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].inHome) entries[i] = checkEntry(candidates[i]);
      step();
    }
    for (size_t i = 0; i < programCandidates.size(); ++i) {
      const ProgramCandidate& p = programCandidates[i];
      if (p.inHome) found[i] = checkProgram(p.path, p.name, true);
      step();
    }
  });
  // Has to come before the slots are read: if the user's view failed, home slots may still be
  // empty, and the loop below dereferences each one.
  if (!asUser) return asUser;

  // Entries first, then the program directories in their order.
  for (const auto* list : {&entries, &found}) {
    // Reading in candidate order makes the first failing candidate decide the error, whichever
    // pass checked it.
    for (const std::optional<Found>& result : *list) {
      if (!*result) return result->error();
      // The resolved path is the key, so a program found through both an entry and a directory
      // appears once.
      if (result->value()) programs[*result->value()] = true;
    }
  }
  return success();
}

Result<std::map<std::string, bool>> protectedPrograms(uint32_t uid, const DiscoveryProgress& progress) {
  std::map<std::string, bool> programs;
  if (auto desktop = protectedDesktopProgram(uid, programs, progress); !desktop) return desktop.error();

  auto user = lookupUser(uid);
  if (!user) return Error(std::string(kTextNoServiceUser));
  const std::string userUnit = syncthingUserUnit(user->name);
  const std::map<std::string, std::string> units = {{"tervanetd.service", "tervanetd"},
                                                    {"rustdesk.service", "rustdesk"},
                                                    {"syncthing.service", "syncthing"},
                                                    {userUnit, "syncthing"}};

  bool anyUnitFile = false;
  for (std::string_view dir : kUnitDirs) {
    // The template syncthing@.service counts as well, because the per-user unit is an instance of
    // it and may have no file of its own. lstat() lets a unit that is a link count whatever its
    // target.
    for (const std::string& file :
         {std::string("tervanetd.service"), std::string("rustdesk.service"), std::string("syncthing.service"),
          std::string("syncthing@.service"), userUnit}) {
      std::string path = joinPath(dir, file);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        anyUnitFile = true;
      } else if (errno != ENOENT) {
        return errnoError(path);
      }
    }
    if (progress) progress();
  }
  if (!anyUnitFile) return programs;

  auto systemctl = trustedTool("systemctl");
  if (!systemctl) return Error(std::string(kTextNoSystemctl));
  auto output = commandTimeout(std::chrono::seconds(3), *systemctl, "",
                               {"show", "tervanetd.service", "rustdesk.service", "syncthing.service", userUnit,
                                "--property=Id,LoadState,ExecStart"});
  if (!output) return output.error();
  auto executables = protectedServiceExecutables(*output, units);
  if (!executables) return executables.error();
  for (const auto& [unit, executable] : *executables) {
    // units.at() cannot miss, because protectedServiceExecutables() fails on a unit that was not
    // asked for. With no allowed uid, the program and its directories must belong to root, even
    // for the per-user unit.
    auto resolved = protectedProgramIdentity(executable, units.at(unit), std::nullopt);
    if (!resolved) return resolved.error();
    programs[*resolved] = true;
  }
  return programs;
}

}  // namespace velnor
