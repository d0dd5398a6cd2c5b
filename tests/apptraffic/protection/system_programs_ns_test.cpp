// Protected programs found through real unit files, desktop entries, program
// directories and a real test user, each case in fresh private namespaces.
// systemctl is a stand-in at its trusted path printing `systemctl show`'s
// format (no systemd runs here).
#include "apptraffic/protection/system_discovery_programs_linux.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "apptraffic/protection/system_discovery_parse.h"
#include "tests/apptraffic/system_sandbox_files.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

namespace files = sysprot_test;
using files::makeDir;
using files::writeFileAt;

// The desktop user the programs are looked up for. kOther is neither this user nor root and serves
// as the foreign owner in the ownership cases.
constexpr uid_t kUid = 4200;
constexpr uid_t kOther = 4321;

// The rest of a unit block after its Id line, which unit() puts in front.
const char* kNotFound = "LoadState=not-found\nExecStart=\n";

std::string unit(const std::string& id, const std::string& body) { return "Id=" + id + "\n" + body; }

// The path appears both as path= and as the first argument, in the one-line form of an ExecStart
// property. The closing newline ends the block, so another can follow after a blank line.
std::string loaded(const std::string& path) {
  return "LoadState=loaded\nExecStart={ path=" + path + " ; argv[]=" + path +
         " --service ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
}

// systemctl's answer for the four units, each either not found or as given.
std::string systemctlShow(const std::string& userUnit, const std::map<std::string, std::string>& bodies) {
  // Blocks come in the order in which the command names the units, with a blank line between them
  // but none before the first. The userUnit argument must already be escaped, since it is used as
  // the Id unchanged.
  std::string out;
  for (const std::string& id : {std::string("tervanetd.service"), std::string("rustdesk.service"),
                                std::string("syncthing.service"), userUnit}) {
    if (!out.empty()) out += "\n";
    // A key in bodies that is not one of the four Ids is silently unused, so a misspelled one
    // makes its unit appear not found.
    auto body = bodies.find(id);
    out += unit(id, body == bodies.end() ? kNotFound : body->second);
  }
  return out;
}

// Puts the fixture program where systemctl is expected and leaves it the output to print and the
// exit status to return as files. A case that needs other permissions on the tool has to change
// them after this call.
void standInSystemctl(const std::string& out, int status = 0) {
  files::installProgram(test::fixtureBinary("sysprot_stand_in"), "/usr/bin/systemctl");
  writeFileAt("/run/velnor-stand-in/systemctl.out", out);
  writeFileAt("/run/velnor-stand-in/systemctl.status", std::to_string(status));
}

// The argument lines systemctl was run with, one per run. Cases that expect an empty string rely
// on this reading as empty when it never ran.
std::string systemctlCalls() { return files::readFileAt("/run/velnor-stand-in/systemctl.calls"); }

// The owner is used for the group as well. Missing parent directories are created on the way, so a
// case that needs a particular owner or mode on the directory makes it with makeDir beforehand.
// The content is the same for every program: only path, owner and mode tell them apart.
void executable(const std::string& path, uid_t owner = 0, mode_t mode = 0755) {
  files::mkdirs(path.substr(0, path.rfind('/')));
  writeFileAt(path, "#!/bin/sh\n", mode, owner, owner);
}

// Serves for unit files as well as desktop entries, as both are plain files with mode 0644 by
// default.
void entry(const std::string& path, const std::string& content, uid_t owner = 0, mode_t mode = 0644) {
  files::mkdirs(path.substr(0, path.rfind('/')));
  writeFileAt(path, content, mode, owner, owner);
}

// Takes the target first, like symlink(2), and the target need not exist yet. A failure throws, so
// a broken setup cannot pass for an expected refusal.
void link(const std::string& target, const std::string& path) {
  files::mkdirs(path.substr(0, path.rfind('/')));
  if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

// One situation and its outcome. When failure is set, expected is not looked at. An empty calls
// string is a check in its own right: systemctl must not have been run at all.
struct Case {
  const char* name;
  const char* user;
  std::function<void(const test::TestUser&)> setup;
  std::vector<std::string> expected;  // "~" stands for the user's home
  std::string failure;                // empty: success
  const char* calls;                  // systemctl runs expected; nullptr: not checked
};

// A failed ASSERT returns from this function, so the cases after it do not run; a failed EXPECT
// lets them continue. The trace names the case in either message.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before everything else in the loop body, because the layout, the user and the
    // setup all write to system paths such as /usr/bin and /etc.
    files::SystemScope scope;
    files::standardDiscoveryLayout();
    test::TestUser user = test::addTestUser(kUid, c.user);
    ::chmod(user.home.c_str(), 0755);
    c.setup(user);
    auto programs = protectedPrograms(kUid);
    if (c.failure.empty()) {
      ASSERT_TRUE(programs) << programs.error().text();
      std::map<std::string, bool> expected;
      for (std::string path : c.expected) {
        // The home is known only once the user has been created, so the table writes
        // "~/bin/syncthing" and the prefix is replaced here.
        if (path.starts_with("~")) path = user.home + path.substr(1);
        expected[path] = true;
      }
      // The whole map is compared, so a surplus program fails the case just as a missing one does.
      EXPECT_EQ(*programs, expected);
    } else {
      ASSERT_FALSE(programs);
      EXPECT_EQ(programs.error().text(), c.failure);
    }
    // Checked after successes and failures alike, since several refusals must happen without
    // running systemctl or after exactly one run.
    if (c.calls) {
      std::string expectedCalls = c.calls;
      EXPECT_EQ(systemctlCalls(), expectedCalls);
    }
  }
}

// The complete call log for the user "desk": one run that asks for all four units together. A
// second run or another order of units would fail the comparison.
const char* kShowDesk =
    "show tervanetd.service rustdesk.service syncthing.service syncthing@desk.service "
    "--property=Id,LoadState,ExecStart\n";

// A unit file on disk decides whether systemctl is run at all, and its answer then decides which
// executable counts. With nothing installed the log stays empty.
TEST(ProtectedPrograms, FindsServicesThroughUnitFilesAndSystemctl) {
  runCases({
      {"nothing installed", "desk", [](const test::TestUser&) { standInSystemctl("unused"); }, {}, "", ""},
      {"root-owned service executable", "j.doe",
       [](const test::TestUser&) {
         entry("/usr/lib/systemd/system/rustdesk.service", "[Service]\nExecStart=/usr/bin/rustdesk --service\n");
         executable("/usr/bin/rustdesk");
         standInSystemctl(systemctlShow("syncthing@j.doe.service", {{"rustdesk.service", loaded("/usr/bin/rustdesk")}}));
       },
       {"/usr/bin/rustdesk"},
       "",
       "show tervanetd.service rustdesk.service syncthing.service syncthing@j.doe.service "
       "--property=Id,LoadState,ExecStart\n"},
      {"executable reached through a symbolic link", "desk",
       [](const test::TestUser&) {
         // This unit file names no program, so the path found can only have come from systemctl's
         // answer. Most cases below do the same.
         entry("/etc/systemd/system/rustdesk.service", "[Service]\n");
         executable("/opt/rustdesk/rustdesk");
         // The result holds the link's target, not the path systemctl reported.
         link("/opt/rustdesk/rustdesk", "/usr/bin/rustdesk");
         standInSystemctl(systemctlShow("syncthing@desk.service", {{"rustdesk.service", loaded("/usr/bin/rustdesk")}}));
       },
       {"/opt/rustdesk/rustdesk"},
       "",
       kShowDesk},
      {"service executable owned by the desktop user", "desk",
       [](const test::TestUser&) {
         entry("/etc/systemd/system/rustdesk.service", "[Service]\n");
         // A service executable may not belong to the desktop user, although the same owner is
         // accepted for a program found in that user's bin directory or through a desktop entry.
         executable("/opt/rustdesk/rustdesk", kUid);
         standInSystemctl(
             systemctlShow("syncthing@desk.service", {{"rustdesk.service", loaded("/opt/rustdesk/rustdesk")}}));
       },
       {},
       std::string(kTextProgramAccess),
       nullptr},
      {"per-user unit named with escapes", "j-doe",
       [](const test::TestUser&) {
         // The doubled backslash is a single one in the file name. The escaped form has to be the
         // same in the unit file's name, in the Id of the answer and in the command line.
         entry("/etc/systemd/system/syncthing@j\\x2ddoe.service", "[Service]\n");
         executable("/opt/syncthing/syncthing");
         standInSystemctl(
             systemctlShow("syncthing@j\\x2ddoe.service",
                           {{"syncthing@j\\x2ddoe.service", loaded("/opt/syncthing/syncthing")}}));
       },
       {"/opt/syncthing/syncthing"},
       "",
       "show tervanetd.service rustdesk.service syncthing.service syncthing@j\\x2ddoe.service "
       "--property=Id,LoadState,ExecStart\n"},
      {"only a template unit file, nothing loaded", "desk",
       [](const test::TestUser&) {
         // A template without an instance is enough for systemctl to be asked. All four units then
         // come back not found, which is success with no programs.
         entry("/run/systemd/system/syncthing@.service", "[Service]\n");
         standInSystemctl(systemctlShow("syncthing@desk.service", {}));
       },
       {},
       "",
       kShowDesk},
      {"loaded unit without an executable path", "desk",
       [](const test::TestUser&) {
         entry("/etc/systemd/system/tervanetd.service", "[Service]\n");
         // Loaded but without an ExecStart line: the program cannot be established, so discovery
         // fails instead of leaving the unit out.
         standInSystemctl(systemctlShow("syncthing@desk.service", {{"tervanetd.service", "LoadState=loaded\n"}}));
       },
       {},
       std::string(kTextServiceIdentity),
       kShowDesk},
      {"masked unit", "desk",
       [](const test::TestUser&) {
         // A link to /dev/null is how systemd masks a unit. It still counts as a unit file, so
         // systemctl is asked, and the masked state is refused, not treated as absent.
         link("/dev/null", "/etc/systemd/system/rustdesk.service");
         standInSystemctl(systemctlShow("syncthing@desk.service", {{"rustdesk.service", "LoadState=masked\n"}}));
       },
       {},
       std::string(kTextServiceIdentity),
       kShowDesk},
      {"unit systemctl was not asked for", "desk",
       [](const test::TestUser&) {
         entry("/etc/systemd/system/rustdesk.service", "[Service]\n");
         // The answer holds just one block, for a unit outside the request, and that alone refuses
         // it.
         standInSystemctl(unit("anydesk.service", loaded("/usr/bin/anydesk")));
       },
       {},
       std::string(kTextUnknownServiceUnit),
       kShowDesk},
      {"systemctl not trusted", "desk",
       [](const test::TestUser&) {
         entry("/etc/systemd/system/syncthing.service", "[Service]\n");
         // Mode 0775 on the next line lets the group write to the tool. That is enough for it to
         // be reported as unavailable, and the empty log shows it was not started.
         standInSystemctl("unused");
         ::chmod("/usr/bin/systemctl", 0775);
       },
       {},
       std::string(kTextNoSystemctl),
       ""},
      {"systemctl fails", "desk",
       [](const test::TestUser&) {
         entry("/etc/systemd/system/syncthing.service", "[Service]\n");
         // With a nonzero status the printed text becomes part of the failure, without its final
         // newline.
         standInSystemctl("Failed to connect to bus: Host is down\n", 1);
       },
       {},
       "system capture command failed: Failed to connect to bus: Host is down",
       kShowDesk},
  });
}

// The name of the entry file settles which program Exec must name; Exec then says where it lies.
// Where discovery succeeds, the result is the executable and not the entry.
TEST(ProtectedPrograms, FindsClientsThroughDesktopEntries) {
  runCases({
      {"absolute path, other letter case", "desk",
       [](const test::TestUser&) {
         entry("/usr/share/applications/rustdesk.desktop", "[Desktop Entry]\nExec=/opt/RustDesk/RustDesk %u\n");
         executable("/opt/RustDesk/RustDesk");
       },
       {"/opt/RustDesk/RustDesk"},
       "",
       nullptr},
      {"bare name resolved through the trusted directories", "desk",
       [](const test::TestUser&) {
         // Exec gives no directory here, so the name is looked up and the full path is returned.
         entry("/usr/share/applications/rustdesk.desktop", "[Desktop Entry]\nExec=rustdesk\n");
         executable("/usr/bin/rustdesk");
       },
       {"/usr/bin/rustdesk"},
       "",
       nullptr},
      {"bare name with no trusted program", "desk",
       [](const test::TestUser& u) {
         // A program of that name exists in the user's own bin, but a bare name is not looked up
         // there. The lookup failure ends discovery instead of skipping the entry.
         entry(u.home + "/.local/share/applications/rustdesk.desktop", "[Desktop Entry]\nExec=rustdesk\n", kUid);
         executable(u.home + "/bin/rustdesk", kUid);
       },
       {},
       "required system tool unavailable: rustdesk",
       nullptr},
      {"wrapper command", "desk",
       [](const test::TestUser&) {
         entry("/usr/share/applications/rustdesk.desktop", "[Desktop Entry]\nExec=env rustdesk\n");
       },
       {},
       std::string(kTextDesktopEntryPath),
       nullptr},
      {"two Exec keys", "desk",
       [](const test::TestUser&) {
         // Neither program is created, because the second Exec key is refused before it matters
         // whether the files exist.
         entry("/usr/share/applications/syncthing.desktop",
               "[Desktop Entry]\nExec=/usr/bin/syncthing\nName=x\nExec=/tmp/syncthing\n");
       },
       {},
       std::string(kTextDesktopEntryDuplicate),
       nullptr},
      {"action groups ignored", "desk",
       [](const test::TestUser&) {
         // The Exec of the quit action names /usr/bin/env, which would be refused if it were in
         // the main group.
         entry("/usr/local/share/applications/syncthingtray.desktop",
               "[Desktop Entry]\nExec=/opt/tray/syncthingtray --wait\n[Desktop Action quit]\nExec=/usr/bin/env x\n");
         executable("/opt/tray/syncthingtray");
       },
       {"/opt/tray/syncthingtray"},
       "",
       nullptr},
      {"tray client under its application id", "desk",
       [](const test::TestUser& u) {
         // The entry is named by its application id, yet the expected program is still
         // syncthingtray. The quotes keep the space inside the path.
         entry(u.home + "/.local/share/applications/io.github.martchus.syncthingtray.desktop",
               "[Desktop Entry]\nExec=\"/opt/Sync Tray/syncthingtray\" qt-widgets-gui\n", kUid);
         executable("/opt/Sync Tray/syncthingtray");
       },
       {"/opt/Sync Tray/syncthingtray"},
       "",
       nullptr},
      {"user entry for a user-owned program", "desk",
       [](const test::TestUser& u) {
         entry(u.home + "/.local/share/applications/syncthing.desktop",
               "[Desktop Entry]\nExec=" + u.home + "/apps/syncthing serve\n", kUid);
         // Made before the program so that the directory belongs to the user; executable() then
         // finds it in place.
         makeDir(u.home + "/apps", 0755, kUid, kUid);
         executable(u.home + "/apps/syncthing", kUid);
       },
       {"~/apps/syncthing"},
       "",
       nullptr},
      {"RustDesk in the autostart directory ignored", "desk",
       [](const test::TestUser& u) {
         // This entry is world-writable and runs a wrapper, and either would be refused elsewhere.
         // Success with no programs shows that it is not evaluated at all.
         entry(u.home + "/.config/autostart/rustdesk.desktop", "[Desktop Entry]\nExec=env rustdesk\n", kUid, 0666);
       },
       {},
       "",
       nullptr},
      {"Syncthing in the autostart directory counted", "desk",
       [](const test::TestUser& u) {
         // Autostart entries do count for Syncthing, and the file need not be named exactly after
         // the program.
         entry(u.home + "/.config/autostart/syncthing-start.desktop",
               "[Desktop Entry]\nExec=/usr/bin/syncthing serve --no-browser\n", kUid);
         executable("/usr/bin/syncthing");
       },
       {"/usr/bin/syncthing"},
       "",
       nullptr},
      {"executable that is another program", "desk",
       [](const test::TestUser&) {
         entry("/usr/share/applications/rustdesk.desktop", "[Desktop Entry]\nExec=/usr/bin/rustdesk\n");
         // Both the entry and the link carry the right name, but the file behind them is anydesk.
         // The name is therefore checked again on the resolved path.
         executable("/opt/other/anydesk");
         link("/opt/other/anydesk", "/usr/bin/rustdesk");
       },
       {},
       std::string(kTextProgramIdentity),
       nullptr},
  });
}

TEST(ProtectedPrograms, RefusesDesktopEntriesAnotherUserCouldHaveWritten) {
  // Adds a valid executable to each placement, so a refusal can only be caused by the entry file.
  // The placement is copied into the setup; what it captures by reference are locals of this test,
  // which outlive the runCases call.
  auto rustdesk = [](const std::function<void()>& place) {
    return [place](const test::TestUser&) {
      executable("/usr/bin/rustdesk");
      place();
    };
  };
  const std::string good = "[Desktop Entry]\nExec=/usr/bin/rustdesk\n";
  const std::string path = "/usr/share/applications/rustdesk.desktop";
  const std::string access(kTextDesktopEntryAccess);
  // The size limit is 65536 bytes. The good text has 39, so the oversize entry comes to 65576 and
  // is refused, while the one at the limit is padded to exactly 65536 and accepted. The padding is
  // harmless because it forms one comment line after the final newline.
  runCases({
      {"world-writable", "desk", rustdesk([&] { entry(path, good, 0, 0666); }), {}, access, nullptr},
      {"group-writable", "desk", rustdesk([&] { entry(path, good, 0, 0664); }), {}, access, nullptr},
      {"foreign owner", "desk", rustdesk([&] { entry(path, good, kOther); }), {}, access, nullptr},
      {"oversize", "desk", rustdesk([&] { entry(path, good + std::string(65537, '#')); }), {}, access, nullptr},
      {"not a regular file", "desk", rustdesk([&] { files::mkdirs(path); }), {}, access, nullptr},
      {"at the limit", "desk", rustdesk([&] { entry(path, good + std::string(65536 - good.size(), '#')); }),
       {"/usr/bin/rustdesk"}, "", nullptr},
      {"symbolic link to a root-owned entry", "desk",
       rustdesk([&] {
         // The link itself is no reason for refusal: the file it leads to has an acceptable owner
         // and mode.
         entry("/opt/entries/rustdesk.desktop", good);
         link("/opt/entries/rustdesk.desktop", path);
       }),
       {"/usr/bin/rustdesk"}, "", nullptr},
  });
}

// Apart from the last case there are no desktop entries or unit files here: programs are found by
// name in bin directories. A match that fails a check ends discovery with an error and is not
// passed over.
TEST(ProtectedPrograms, ChecksProgramDirectoriesUpToTheRoot) {
  runCases({
      {"user-owned program in the user's bin", "desk",
       [](const test::TestUser& u) {
         makeDir(u.home + "/bin", 0755, kUid, kUid);
         executable(u.home + "/bin/syncthing", kUid);
       },
       {"~/bin/syncthing"},
       "",
       nullptr},
      {"world-writable directory above it", "desk",
       [](const test::TestUser& u) {
         // The program itself is in order; the directory is at fault, since anyone who can write
         // to it could replace the program.
         makeDir(u.home + "/bin", 0777, kUid, kUid);
         executable(u.home + "/bin/syncthing", kUid);
       },
       {},
       std::string(kTextProgramDirWritable),
       nullptr},
      {"directory owned by another user", "desk",
       [](const test::TestUser& u) {
         // The mode is fine this time and only the owner is wrong: a directory's owner can swap
         // the files in it whatever their own modes are.
         makeDir(u.home + "/bin", 0755, kOther, kOther);
         executable(u.home + "/bin/syncthing", kUid);
       },
       {},
       std::string(kTextProgramDirOwner),
       nullptr},
      {"group-writable program", "desk",
       [](const test::TestUser& u) {
         // The directory passes, so the group write bit of the program file alone causes the
         // refusal.
         makeDir(u.home + "/.local/bin", 0755, kUid, kUid);
         executable(u.home + "/.local/bin/syncthingtray", kUid, 0775);
       },
       {},
       std::string(kTextProgramAccess),
       nullptr},
      {"program without execute bits", "desk", [](const test::TestUser&) { executable("/usr/local/bin/syncthing", 0, 0644); },
       {}, std::string(kTextProgramAccess), nullptr},
      {"program owned by another user", "desk",
       [](const test::TestUser&) { executable("/usr/local/bin/syncthing", kOther); }, {},
       std::string(kTextProgramAccess), nullptr},
      {"directory in place of the program", "desk",
       [](const test::TestUser& u) { makeDir(u.home + "/bin/syncthing", 0755, kUid, kUid); }, {},
       std::string(kTextProgramAccess), nullptr},
      {"link to another program", "desk",
       [](const test::TestUser&) {
         // As with desktop entries, the name must still fit after links are resolved: syncthing
         // leads to rclone here.
         executable("/opt/other/rclone");
         link("/opt/other/rclone", "/usr/bin/syncthing");
       },
       {},
       std::string(kTextProgramIdentity),
       nullptr},
      {"the same program found twice, with others", "desk",
       [](const test::TestUser& u) {
         // The bin directory and the autostart entry both lead to this path, which appears once in
         // the result because paths are the map's keys. The rustdesk service and the tray program
         // add one path each, so three remain.
         executable("/usr/local/bin/syncthing", kUid);
         entry(u.home + "/.config/autostart/syncthing.desktop", "[Desktop Entry]\nExec=/usr/local/bin/syncthing\n",
               kUid);
         executable("/usr/bin/syncthingtray");
         entry("/etc/systemd/system/rustdesk.service", "[Service]\n");
         executable("/usr/bin/rustdesk");
         standInSystemctl(systemctlShow("syncthing@desk.service", {{"rustdesk.service", loaded("/usr/bin/rustdesk")}}));
       },
       {"/usr/bin/rustdesk", "/usr/bin/syncthingtray", "/usr/local/bin/syncthing"},
       "",
       kShowDesk},
  });
}

// Root never opens what a link in the user's home points to: the user could
// aim it at a watchdog device, a FIFO or another user's file at any moment.
TEST(ProtectedPrograms, FollowsLinksInTheHomeOnlyWithTheUsersOwnRights) {
  // Set up by hand instead of through runCases, because the watch has to be placed between the
  // setup and the call, and discovery runs twice on the same files.
  files::SystemScope scope;
  files::standardDiscoveryLayout();
  test::TestUser user = test::addTestUser(kUid, "desk");
  ::chmod(user.home.c_str(), 0755);
  executable("/usr/bin/rustdesk");
  const std::string good = "[Desktop Entry]\nExec=/usr/bin/rustdesk\n";
  const std::string target = "/opt/root-only/rustdesk.desktop";
  // Mode 0600 with root as owner: root could read the entry, the desktop user cannot.
  entry(target, good, 0, 0600);
  const std::string planted = user.home + "/.local/share/applications/rustdesk.desktop";
  link(target, planted);

  // Nonblocking, so that the read below returns -1 at once when there is no event, where it would
  // otherwise wait forever. The watch is added after the target is written, so the setup's own
  // opens are not recorded.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), target.c_str(), IN_OPEN), 0);
  auto programs = protectedPrograms(kUid);
  ASSERT_FALSE(programs);
  // The failure names the link in the user's home and not its target.
  EXPECT_EQ(programs.error().text(), planted + ": permission denied");
  EXPECT_EQ(programs.error().code(), EACCES);
  char events[256];
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "the helper opened the link's target";

  // An entry the user may read through the same link still counts.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // Only the target's mode has changed, so the earlier refusal came from the user's missing read
  // permission and not from the link as such.
  programs = protectedPrograms(kUid);
  ASSERT_TRUE(programs) << programs.error().text();
  EXPECT_EQ(*programs, (std::map<std::string, bool>{{"/usr/bin/rustdesk", true}}));
}

// What the home names is resolved with the user's rights, and a path that
// cannot be resolved always gets the same answer: the helper must not tell
// the user what exists behind a directory only root can enter.
TEST(ProtectedPrograms, ResolvesWhatTheHomeNamesWithoutRevealingRootOnlyFiles) {
  // The directory admits root alone, while the program lies outside it. A path through
  // root-only/dir and back up ends at /opt/tools/syncthing, but only for someone who may enter the
  // directory.
  auto rootOnly = [] {
    makeDir("/opt/root-only", 0700, 0, 0);
    makeDir("/opt/root-only/dir", 0755, 0, 0);
    writeFileAt("/opt/root-only/file", "x\n", 0644, 0, 0);
    executable("/opt/tools/syncthing");
  };
  std::vector<Case> cases;
  // For root the three probes would differ: a directory resolves, a missing name does not exist,
  // and a file cannot be walked through. The user must get one text for all three, or the answer
  // would reveal which is which.
  for (const char* probe : {"dir", "missing", "file"}) {
    const std::string through = std::string("/opt/root-only/") + probe + "/../../tools/syncthing";
    // The setup runs later, inside runCases, when this iteration's path is already gone, so the
    // lambda has to hold copies.
    cases.push_back({"desktop entry in the home through a root-only directory", "desk",
                     [=](const test::TestUser& u) {
                       rootOnly();
                       entry(u.home + "/.local/share/applications/syncthing.desktop",
                             "[Desktop Entry]\nExec=" + through + "\n", kUid);
                     },
                     {}, std::string(kTextDesktopEntryPath), nullptr});
    cases.push_back({"link in the home's bin through a root-only directory", "desk",
                     [=](const test::TestUser& u) {
                       rootOnly();
                       makeDir(u.home + "/bin", 0755, kUid, kUid);
                       link(through, u.home + "/bin/syncthing");
                     },
                     {}, std::string(kTextDesktopEntryPath), nullptr});
  }
  cases.push_back({"the same path in a system entry is the administrator's", "desk",
                   [=](const test::TestUser&) {
                     // Here the entry lies in a system directory, so the path is resolved with
                     // root's rights. It leads through the closed directory to the program, and
                     // the result has the dots removed.
                     rootOnly();
                     entry("/usr/share/applications/syncthing.desktop",
                           "[Desktop Entry]\nExec=/opt/root-only/dir/../../tools/syncthing\n");
                   },
                   {"/opt/tools/syncthing"}, "", nullptr});
  runCases(cases);
}

// An account exists, but under another uid: 4201 is looked up and only 4200 was added. This is an
// error and not an empty result.
TEST(ProtectedPrograms, NeedsTheDesktopUserInTheUserDatabase) {
  files::SystemScope scope;
  files::standardDiscoveryLayout();
  test::addTestUser(kUid, "desk");
  auto programs = protectedPrograms(kUid + 1);
  ASSERT_FALSE(programs);
  EXPECT_EQ(programs.error().text(), kTextNoDesktopUser);
}

}  // namespace
}  // namespace velnor
