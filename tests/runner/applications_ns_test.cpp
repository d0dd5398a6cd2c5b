// The application catalogue and the helper's staging, run as a real desktop
// user: real desktop entries in the user's XDG data directories, real running
// processes of the user and of another user, the helper on a real FUSE mount
// (bindfs) or inside an AppImage-style launch.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runner/applications.h"
#include "runner/sandbox_apps.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

namespace fs = std::filesystem;

// Two distinct accounts are needed: the first runs the probe and owns the runtime directory, the
// second stands for somebody else whose processes and directories must not be used.
constexpr uid_t kUid = 4261;
constexpr uid_t kOtherUid = 4262;

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a content mismatch in the comparisons below.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The explicit chmod makes the mode exact whatever the umask is, and `owner` serves as both uid
// and gid. An existing file is truncated and rewritten in place. The assertions return only from
// this helper, so the calling test goes on after a failure.
void writeFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// A real ELF program under another name.
void elfCopy(const std::string& path) {
  // The source is `sleep`, so a copy can also be started with a number of seconds and stay alive
  // under its new name while the catalogue is read.
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file("/usr/bin/sleep", path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
}

// `id` becomes the file name and so the desktop file ID. `extra` is appended as it stands after
// the Exec line, so the caller has to supply its own line ends.
void desktopEntry(const std::string& dir, const std::string& id, const std::string& name,
                  const std::string& exec, const std::string& extra = "") {
  writeFile(dir + "/applications/" + id + ".desktop",
            "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra, 0644);
}

// A final newline adds no empty last element, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Shared setup for tests that start the probe as an ordinary user. The probe is a separate
// process, so uid, groups and environment really are those of the user while the test process
// keeps its own rights.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = addTestUser(kUid);
    addTestUser(kOtherUid);
    fs::create_directories("/tmp/client");
    fs::create_directories("/tmp/app");
    probe_ = installProgram(VELNOR_CLIENT_PROBE, "/tmp/client/client_probe");
    // The XDG variables point into the user's home and /tmp/xdg-system, which keeps entries from
    // the machine's usual data directories out of the results. /tmp/apps/bin comes first in PATH
    // so that a bare Exec name such as `gamma` is found there.
    env_ = {"HOME=" + user_.home, "XDG_DATA_HOME=" + user_.home + "/.local/share",
            "XDG_DATA_DIRS=/tmp/xdg-system", "PATH=/tmp/apps/bin:/usr/bin:/bin",
            "XDG_CONFIG_HOME=" + user_.home + "/.config"};
  }

  // Runs the probe once to its end as the test user. `args` holds only the subcommand and its
  // operands; the program path is put in front here, and `extraEnv` follows the common
  // environment.
  RunResult probe(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    SpawnOptions o;
    o.uid = user_.uid;
    o.gid = user_.gid;
    o.env = env_;
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), probe_);
    return run(args, o);
  }

  // path -> name, in the probe's order (also checked for byte order).
  std::vector<std::pair<std::string, std::string>> catalogue() {
    RunResult r = probe({"applications"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<std::string, std::string>> out;
    auto all = lines(r.out);
    EXPECT_FALSE(all.empty());
    // The closing "end" line shows that the listing was written to its end, so truncated output is
    // not mistaken for a short catalogue.
    EXPECT_EQ(all.back(), "end");
    // The bound `i + 1` leaves out the "end" line. Each remaining line is split at its first tab,
    // which keeps a later tab as part of the name.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      auto tab = all[i].find('\t');
      out.emplace_back(all[i].substr(0, tab), all[i].substr(tab + 1));
    }
    return out;
  }

  TestUser user_;
  std::string probe_;
  std::vector<std::string> env_;
};

TEST_F(CatalogueTest, ListsDesktopEntriesAndRunningProgramsByCanonicalPathInByteOrder) {
  const std::string userData = user_.home + "/.local/share";
  const std::string systemData = "/tmp/xdg-system";
  // beta is reached by two entries, one through the link and one directly. Both must collapse into
  // the single canonical path /tmp/apps/beta.
  elfCopy("/tmp/apps/beta");
  ASSERT_EQ(::symlink("/tmp/apps/beta", "/tmp/apps/beta-link"), 0);
  elfCopy("/tmp/apps/Zeta");
  elfCopy("/tmp/apps/\xc3\xa4rger");
  elfCopy("/tmp/apps/bin/gamma");
  elfCopy("/tmp/apps/python3.11");
  // The link bears a wrapper's name but its target does not, so the entry that uses it is expected
  // under python3.11, unlike the regular file /tmp/wrappers/python3 below.
  ASSERT_EQ(::symlink("/tmp/apps/python3.11", "/tmp/apps/python3"), 0);
  writeFile("/tmp/apps/script.sh", "#!/bin/sh\nexec /usr/bin/sleep 1\n", 0755);
  elfCopy("/tmp/apps/hidden");
  // These are real ELF programs at existing paths, so nothing but their file names can be the
  // reason for leaving them out.
  for (const char* wrapper : {"env", "flatpak", "snap", "sh", "bash", "python", "python3"}) {
    elfCopy(std::string("/tmp/wrappers/") + wrapper);
    desktopEntry(userData, std::string("wrapped-") + wrapper, std::string("Wrapped ") + wrapper,
                 std::string("/tmp/wrappers/") + wrapper + " --run something");
  }
  desktopEntry(userData, "beta-through-link", "Beta Link", "/tmp/apps/beta-link %U");
  desktopEntry(systemData, "beta-direct", "Beta Direct", "/tmp/apps/beta");
  desktopEntry(userData, "zeta", "Zeta App", "/tmp/apps/Zeta");
  desktopEntry(userData, "aerger", "Ärger", "/tmp/apps/\xc3\xa4rger");
  // A command without a slash has to be looked up in PATH, which leads to /tmp/apps/bin/gamma; the
  // argument must not become part of the path.
  desktopEntry(userData, "gamma", "Gamma on PATH", "gamma --flag");
  desktopEntry(userData, "interpreter", "Versioned Interpreter", "/tmp/apps/python3 -m tool");
  desktopEntry(userData, "script", "A Script", "/tmp/apps/script.sh");
  desktopEntry(userData, "hidden", "Hidden", "/tmp/apps/hidden", "NoDisplay=true\n");
  desktopEntry(userData, "missing", "Missing", "/tmp/apps/not-there");

  // Running programs: one of the user's without an entry, a shell of the
  // user (listed under its own name), one of another user.
  elfCopy("/tmp/run/delta-worker");
  elfCopy("/tmp/run/epsilon-other");
  SpawnOptions mine;
  mine.uid = user_.uid;
  mine.gid = user_.gid;
  Child worker = spawn({"/tmp/run/delta-worker", "60"}, mine);
  UniqueFd shellInput;  // the shell waits in its own "read", starting nothing
  SpawnOptions shellOptions = mine;
  // Holding the write end of the pipe keeps `read` blocked. If it were closed, the shell would see
  // end of input and exit before the catalogue is taken.
  shellOptions.stdinWriter = &shellInput;
  Child shell = spawn({"/bin/sh", "-c", "read line"}, shellOptions);
  SpawnOptions other;
  other.uid = other.gid = kOtherUid;
  Child foreign = spawn({"/tmp/run/epsilon-other", "60"}, other);
  // The exe link names the new program only once exec has taken place, so the listing waits until
  // both sleepers show their final paths.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(worker.pid()) + "/exe", ec) == "/tmp/run/delta-worker" &&
           fs::read_symlink("/proc/" + std::to_string(foreign.pid()) + "/exe", ec) == "/tmp/run/epsilon-other";
  }));

  auto list = catalogue();
  std::map<std::string, std::string> byPath(list.begin(), list.end());
  // The map folds equal paths together, so a smaller map means a duplicate. This has to come
  // before the lookups below, because operator[] inserts an empty name for a path that is absent.
  EXPECT_EQ(byPath.size(), list.size()) << "a path is listed twice";
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) {
    // memcmp compares bytes as unsigned values, so the first byte of "ä", 0xc3, ranks above ASCII
    // letters, as "Z" (0x5a) ranks below "b" (0x62). A signed char comparison would turn the first
    // of these round.
    return std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size())) < 0 ||
           (a.first.compare(0, b.first.size(), b.first) == 0 && a.first.size() < b.first.size());
  }));

  // The later entry's name wins (the system directory is read after the
  // user's); the path is the link's target.
  EXPECT_EQ(byPath["/tmp/apps/beta"], "Beta Direct");
  EXPECT_EQ(byPath.count("/tmp/apps/beta-link"), 0u);
  EXPECT_EQ(byPath["/tmp/apps/Zeta"], "Zeta App");
  EXPECT_EQ(byPath["/tmp/apps/\xc3\xa4rger"], "Ärger");
  EXPECT_EQ(byPath["/tmp/apps/bin/gamma"], "Gamma on PATH");
  EXPECT_EQ(byPath["/tmp/apps/python3.11"], "Versioned Interpreter");
  EXPECT_EQ(byPath["/tmp/run/delta-worker"], "delta-worker");
  // /bin/sh is often a link to another shell, so the expected path and name are both worked out
  // from its canonical target instead of being fixed here.
  EXPECT_EQ(byPath[fs::canonical("/bin/sh").string()], fs::canonical("/bin/sh").filename().string());
  // One case for each reason to be absent: not an ELF program, NoDisplay set, run by another user,
  // the probe itself although it is running during the listing, and a target that does not exist.
  for (const char* absent : {"/tmp/apps/script.sh", "/tmp/apps/hidden", "/tmp/run/epsilon-other",
                             "/tmp/client/client_probe", "/tmp/apps/not-there"})
    EXPECT_EQ(byPath.count(absent), 0u) << absent;
  for (auto& [path, name] : list) EXPECT_NE(path.rfind("/tmp/wrappers/", 0), 0u) << path;

  // Byte order puts "/tmp/apps/Zeta" before "/tmp/apps/beta" and the UTF-8
  // name after both.
  auto at = [&](const std::string& p) {
    // A path that is not in the list gets the index list.size(), so a missing left-hand path makes
    // the comparisons below fail.
    return std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == p; }) - list.begin();
  };
  EXPECT_LT(at("/tmp/apps/Zeta"), at("/tmp/apps/beta"));
  EXPECT_LT(at("/tmp/apps/python3.11"), at("/tmp/apps/\xc3\xa4rger"));
}

TEST_F(CatalogueTest, ResolvesPickedExecutablesAndFoldersAndRefusesEverythingElse) {
  elfCopy("/tmp/apps/beta");
  ASSERT_EQ(::symlink("/tmp/apps/beta", "/tmp/apps/beta-link"), 0);
  elfCopy("/tmp/apps/bin/env");
  writeFile("/tmp/apps/script.sh", "#!/bin/sh\ntrue\n", 0755);
  // The executable bit is set on purpose here and on the script, so the refusal has to come from
  // what the file is and not from its mode.
  writeFile("/tmp/apps/tool.desktop", "[Desktop Entry]\nExec=/tmp/apps/beta\n", 0755);
  elfCopy("/tmp/apps/no-exec");
  ::chmod("/tmp/apps/no-exec", 0644);
  fs::create_directories("/tmp/folders/Games");
  // Mode 0311 leaves users other than the owner with search permission only: the test user can
  // enter the folder but not list it, and it must be refused.
  fs::create_directories("/tmp/folders/locked");
  ::chmod("/tmp/folders/locked", 0311);
  const std::string refused = "error:请选择存在的 ELF 可执行文件；脚本、.desktop 和启动包装器不能直接作为应用规则";
  // An accepted answer is path, name and kind separated by tabs. In the first case ".." is folded
  // and the link followed, so /tmp/apps/bin/../beta-link becomes /tmp/apps/beta. A trailing slash
  // is dropped, the root keeps "/" as its name, and relative or empty paths are refused.
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {"/tmp/apps/bin/../beta-link", "/tmp/apps/beta\tbeta\tfile"},
      {"/tmp/apps/bin/env", "/tmp/apps/bin/env\tenv\tfile"},  // wrappers may be picked by hand
      {"/tmp/folders/Games/", "/tmp/folders/Games\tGames\tdirectory"},
      {"/", "/\t/\tdirectory"},
      {"tmp/apps/beta", refused},
      {"", refused},
      {"/tmp/apps/script.sh", refused},
      {"/tmp/apps/tool.desktop", refused},
      {"/tmp/apps/no-exec", refused},
      {"/tmp/apps/missing", refused},
      {"/tmp/folders/locked", refused},
  };
  for (auto& c : cases) {
    RunResult r = probe({"resolve", c.path});
    EXPECT_EQ(r.out, c.answer + "\n") << c.path;
  }
}

// A Flatpak app deployed as Flatpak lays it out: the commit's files, the
// current/active links, an exported desktop entry and launcher.
void deployFlatpak(const std::string& root, const std::string& id, const std::string& program,
                   const std::string& commit) {
  const std::string app = root + "/app/" + id;
  // This copy comes first because it creates the directories in which the two links below are
  // placed.
  elfCopy(app + "/x86_64/stable/" + commit + "/files/bin/" + program);
  // Both links are relative. current/active/files/bin/chat therefore leads through x86_64/stable
  // to the commit's directory, and a new commit would change only where `active` points, not the
  // path.
  fs::create_directory_symlink("x86_64/stable", app + "/current");
  fs::create_directory_symlink(commit, app + "/x86_64/stable/active");
  writeFile(app + "/x86_64/stable/" + commit + "/export/bin/" + id, "#!/bin/sh\nexec flatpak run " + id + "\n", 0755);
  fs::create_directories(root + "/exports/bin");
  // The target is resolved from exports/bin, so "../../" leads back to the installation root. It
  // ends at the exported launcher, which is a shell script and not an ELF program.
  fs::create_symlink("../../app/" + id + "/current/active/export/bin/" + id, root + "/exports/bin/" + id);
}

TEST_F(CatalogueTest, ListsFlatpakAndSnapAppsByTheStablePathsOfTheApps) {
  // /var/lib holds the system installation and snapd's entries, privately.
  ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  const std::string commit = "7d3a5c1e9f0b2d4c6e8a0f1b3d5e7c9a2b4d6f8e0a1c3e5b7d9f1a3c5e7b9d0c";
  const std::string user = user_.home + "/.local/share/flatpak";
  deployFlatpak("/var/lib/flatpak", "org.velnor.Chat", "chat", commit);
  deployFlatpak(user, "org.velnor.Mail", "mail", commit);
  ASSERT_EQ(::chown(user_.home.c_str(), kUid, kUid), 0);
  // The deployment was created by the test process, so the parent directories it made are handed
  // to the user here. Only these levels change owner; the contents below them do not.
  for (const char* dir : {"/.local", "/.local/share", "/.local/share/applications"}) {
    fs::create_directories(user_.home + dir);
    ASSERT_EQ(::chown((user_.home + dir).c_str(), kUid, kUid), 0);
  }
  // The flatpak program that the entries start (installed where the host
  // has none).
  elfCopy("/tmp/flatpak-bin/flatpak");
  // The system installation's exported entry, with Flatpak's own key.
  writeFile("/var/lib/flatpak/exports/share/applications/org.velnor.Chat.desktop",
            "[Desktop Entry]\nType=Application\nName=Velnor Chat\nIcon=org.velnor.Chat\n"
            "Exec=/tmp/flatpak-bin/flatpak run --branch=stable --arch=x86_64 --command=chat org.velnor.Chat %U\n"
            "X-Flatpak=org.velnor.Chat\n",
            0644);
  // A hand-made entry in the user's data that runs the app with flatpak run.
  desktopEntry(user_.home + "/.local/share", "mail", "Velnor Mail",
               "/tmp/flatpak-bin/flatpak run org.velnor.Mail", "Icon=mail-client\n");
  // A flatpak run entry for an app no installation has is not listed.
  desktopEntry(user_.home + "/.local/share", "gone", "Gone", "/tmp/flatpak-bin/flatpak run org.velnor.Gone");
  // snapd's entry of a snap.
  writeFile("/var/lib/snapd/desktop/applications/hello_hello.desktop",
            "[Desktop Entry]\nType=Application\nName=Hello\nIcon=/snap/hello/27/meta/gui/hello.png\n"
            "Exec=env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/hello_hello.desktop "
            "/snap/bin/hello.world %U\nX-SnapInstanceName=hello\n",
            0644);

  RunResult r = probe({"records"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A record has five fields separated by tabs: path, name, kind, icon and desktop file ID. The
  // whole line is stored under its path so that one comparison covers them together.
  std::map<std::string, std::string> records;
  for (const std::string& line : lines(r.out)) {
    if (line == "end") continue;
    records[line.substr(0, line.find('\t'))] = line;
  }
  EXPECT_EQ(records["/var/lib/flatpak/app/org.velnor.Chat"],
            "/var/lib/flatpak/app/org.velnor.Chat\tVelnor Chat\tdirectory\torg.velnor.Chat\torg.velnor.Chat.desktop");
  EXPECT_EQ(records[user + "/app/org.velnor.Mail"],
            user + "/app/org.velnor.Mail\tVelnor Mail\tdirectory\tmail-client\tmail.desktop");
  EXPECT_EQ(records["/snap/bin/hello.world"],
            "/snap/bin/hello.world\tHello\tfile\t/snap/hello/27/meta/gui/hello.png\thello_hello.desktop");
  // Holds for each record: the app that is not installed stays out, no path contains a commit that
  // the next update would replace, and the shared flatpak program is not listed as if it were an
  // app.
  for (const auto& [path, line] : records) {
    EXPECT_EQ(path.find("Gone"), std::string::npos) << line;
    EXPECT_EQ(path.find(commit), std::string::npos) << line;
    EXPECT_NE(path, "/tmp/flatpak-bin/flatpak") << line;
  }

  // Picked by hand: the program through any spelling of its deployment,
  // folders of the app, and the exported launcher.
  const std::string chat = "/var/lib/flatpak/app/org.velnor.Chat";
  // A program inside a deployment keeps its own rule, with the commit replaced by current/active,
  // while a folder inside the app widens to the app's directory. The exported launcher is accepted
  // under the path picked, although a plain script is refused elsewhere.
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {chat + "/x86_64/stable/" + commit + "/files/bin/chat",
       chat + "/current/active/files/bin/chat\tchat\tfile"},
      {chat + "/current/active/files/bin/chat", chat + "/current/active/files/bin/chat\tchat\tfile"},
      {chat + "/x86_64/stable/" + commit + "/files", chat + "\torg.velnor.Chat\tdirectory"},
      {chat, chat + "\torg.velnor.Chat\tdirectory"},
      {"/var/lib/flatpak/exports/bin/org.velnor.Chat", "/var/lib/flatpak/exports/bin/org.velnor.Chat\torg.velnor.Chat\tfile"},
      {user + "/app/org.velnor.Mail/current/active/files/bin/mail",
       user + "/app/org.velnor.Mail/current/active/files/bin/mail\tmail\tfile"},
  };
  for (auto& c : cases) {
    RunResult resolved = probe({"resolve", c.path});
    EXPECT_EQ(resolved.out, c.answer + "\n") << c.path;
  }
}

// The function gets the path as picked and the path after links were followed, and must answer
// without the revision. /snap/hello/27/usr/lib becomes /snap/hello, for example. /snap/bin/hello
// resolves to /usr/bin/snap, so only the picked path can tell which snap is meant.
TEST(StableSandboxPathTest, NamesSnapsWithoutTheirRevision) {
  using app_traffic::ApplicationRecord;
  using app_traffic::StableSandboxPath;
  struct Case {
    std::string picked;
    std::string resolved;
    bool directory;
    // nullopt is expected for paths that are not treated as a sandboxed app. /snapshots/x/1/bin/x
    // is there because it shares leading letters with /snap but lies outside it.
    std::optional<ApplicationRecord> record;
  } cases[] = {
      {"/snap/hello/current/bin/hello", "/snap/hello/27/bin/hello", false,
       ApplicationRecord{"/snap/hello/current/bin/hello", "hello", false, {}, {}}},
      {"/snap/hello/27/usr/lib", "/snap/hello/27/usr/lib", true, ApplicationRecord{"/snap/hello", "hello", true, {}, {}}},
      {"/snap/hello", "/snap/hello", true, ApplicationRecord{"/snap/hello", "hello", true, {}, {}}},
      {"/snap/bin/hello", "/usr/bin/snap", false, ApplicationRecord{"/snap/bin/hello", "hello", false, {}, {}}},
      {"/snap/bin/hello.world", "", false, ApplicationRecord{"/snap/bin/hello.world", "hello.world", false, {}, {}}},
      {"/usr/bin/snap", "/usr/bin/snap", false, std::nullopt},
      {"/snapshots/x/1/bin/x", "/snapshots/x/1/bin/x", false, std::nullopt},
      {"/opt/flatpak/app/org.velnor.Chat", "/opt/flatpak/app/org.velnor.Chat", true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StableSandboxPath(c.picked, c.resolved, c.directory, {}), c.record) << c.picked;
}

// Adds an installation in /tmp/app and a private runtime directory. One probe stays alive across
// several questions, because reuse and cleanup of a staged copy can only be seen within the same
// process.
class StagingTest : public CatalogueTest {
 protected:
  // The base setup must run first, as it creates the user and the environment that is extended
  // here.
  void SetUp() override {
    CatalogueTest::SetUp();
    // The probe is installed a second time next to the helper because the helper's path follows
    // from the location of the client's own executable.
    installProgram(VELNOR_CLIENT_PROBE, "/tmp/app/client_probe");
    installProgram(helperBinary(), "/tmp/app/VelnorAppTraffic");
    helperBytes_ = slurp(helperBinary());
    runtime_ = "/run/user/" + std::to_string(kUid);
    fs::create_directories(runtime_);
    ::chown(runtime_.c_str(), kUid, kUid);
    ::chmod(runtime_.c_str(), 0700);
    env_.push_back("XDG_RUNTIME_DIR=" + runtime_);
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even while something still uses it, so a failed
    // test does not leave it in place.
    if (!fuse_.empty()) ::umount2(fuse_.c_str(), MNT_DETACH);
  }

  // Starts "stage N" from `client`, returns the N answers; the probe waits.
  std::vector<std::string> stage(const std::string& client, int n, std::vector<std::string> extraEnv) {
    SpawnOptions o;
    o.uid = user_.uid;
    o.gid = user_.gid;
    o.env = env_;
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    UniqueFd in, out;
    o.stdinWriter = &in;
    o.captureStdout = &out;
    running_ = spawn({client, "stage", std::to_string(n)}, o);
    channel_ = LineChannel(std::move(in), std::move(out));
    std::vector<std::string> answers;
    for (int i = 0; i < n; ++i) answers.push_back(channel_.readLine());
    return answers;
  }
  // Waiting for the exit after the reply means that directory checks made afterwards cannot race
  // with a probe that is still running.
  std::string cleanup() {
    std::string answer = channel_.ask("cleanup");
    running_.wait();
    return answer;
  }

  // Entries of `dir` named like a staging directory.
  static std::vector<fs::path> stagingDirs(const std::string& dir) {
    std::vector<fs::path> found;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("velnor-app-traffic-", 0) == 0) found.push_back(e.path());
    return found;
  }

  // Checks the whole result of one staging under `base`: a single directory for the user alone,
  // holding nothing but a byte-for-byte copy of the helper, with `answer` naming that copy.
  void expectOneStagedCopyIn(const std::string& base, const std::string& answer) {
    auto dirs = stagingDirs(base);
    ASSERT_EQ(dirs.size(), 1u) << base;
    const std::string dir = dirs[0].string();
    // The prefix has 19 characters and six more make the name unique, 25 in all.
    EXPECT_EQ(dirs[0].filename().string().size(), std::string("velnor-app-traffic-").size() + 6);
    struct stat st {};
    // lstat does not follow links, so a link in place of the directory or the copy would fail the
    // type checks instead of passing on the strength of its target.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_EQ(answer, dir + "/VelnorAppTraffic");
    ASSERT_EQ(::lstat(answer.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 0500 lets the owner read and run the copy and gives nobody a write bit, not even the owner.
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    EXPECT_EQ(st.st_uid, kUid);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries into the
    // test log.
    EXPECT_TRUE(slurp(answer) == helperBytes_) << "the copy differs from the helper";
  }

  // Content of the built helper, read once in SetUp and used as the reference for staged copies.
  std::string helperBytes_;
  std::string runtime_;
  // Mount point for TearDown to detach; empty in tests that mount nothing.
  std::string fuse_;
  Child running_;
  LineChannel channel_;
};

TEST_F(StagingTest, AnOrdinaryInstallationRunsTheHelperInPlaceAndCreatesNothing) {
  auto answers = stage("/tmp/app/client_probe", 1, {});
  // Without APPIMAGE and on an ordinary file system the installed path itself is the answer.
  // Cleanup still says "removed" and must leave the installed helper alone.
  EXPECT_EQ(answers[0], "/tmp/app/VelnorAppTraffic");
  EXPECT_TRUE(stagingDirs(runtime_).empty());
  EXPECT_TRUE(stagingDirs("/tmp").empty());
  EXPECT_EQ(cleanup(), "removed");
  EXPECT_TRUE(fs::exists("/tmp/app/VelnorAppTraffic"));
}

TEST_F(StagingTest, AnAppImageLaunchStagesOneVerifiedPrivateCopyReusedUntilCleanup) {
  // The client and the helper are the same as in the ordinary installation; APPIMAGE in the
  // environment is what makes the difference.
  auto answers = stage("/tmp/app/client_probe", 2, {"APPIMAGE="});
  expectOneStagedCopyIn(runtime_, answers[0]);
  // The same path twice means the second request reused the first copy; a fresh staging would have
  // a directory of its own.
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_TRUE(stagingDirs("/tmp").empty());
  EXPECT_EQ(cleanup(), "removed");
  EXPECT_TRUE(stagingDirs(runtime_).empty());
}

// The staged copy sits in a directory the user's own processes can write:
// whatever they changed is not what pkexec runs next.
TEST_F(StagingTest, AStagedCopyChangedBetweenLaunchesIsStagedAfresh) {
  struct Case {
    const char* name;
    // Receives the staging directory and the path of the copy in it, and changes one thing about
    // them between two requests.
    std::function<void(const std::string& dir, const std::string& copy)> tamper;
  };
  // The link leads to a genuine ELF program, so a check that looked only at the target's format
  // would accept it.
  const std::string other = "/tmp/app/client_probe";
  const Case cases[] = {
      {"content replaced, same size and mode",
       [](const std::string&, const std::string& copy) {
         std::string bytes = slurp(copy);
         // XOR with a non-zero value is sure to change the byte. Size, mode and owner stay as they
         // were, so only a comparison of the content can notice this case.
         bytes[bytes.size() / 2] ^= 0x5a;
         writeFile(copy, bytes, 0500, kUid);
       }},
      {"replaced by a link to another program",
       [&](const std::string&, const std::string& copy) {
         ::unlink(copy.c_str());
         ASSERT_EQ(::symlink(other.c_str(), copy.c_str()), 0);
       }},
      {"made writable", [](const std::string&, const std::string& copy) { ::chmod(copy.c_str(), 0700); }},
      {"a second link to it", [](const std::string& dir, const std::string& copy) {
         // The copy itself is untouched, but its link count rises to 2: the file could now be
         // reached under a name outside the expected one.
         ASSERT_EQ(::link(copy.c_str(), (dir + "/kept").c_str()), 0);
       }},
      {"cut short",
       [](const std::string&, const std::string& copy) { ASSERT_EQ(::truncate(copy.c_str(), 4096), 0); }},
      {"directory opened to others", [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = stage("/tmp/app/client_probe", 1, {"APPIMAGE="});
    const std::string first = answers[0];
    // An assertion, because the directory cut from this path in the next step is handed to code
    // that changes files there.
    ASSERT_EQ(first.rfind(runtime_ + "/velnor-app-traffic-", 0), 0u) << first;
    const std::string dir = first.substr(0, first.rfind('/'));
    c.tamper(dir, first);
    // Asks the same process, which already has a copy from its first request, so it must check
    // that copy again instead of just returning the remembered path.
    const std::string again = channel_.ask("again");
    EXPECT_EQ(again.rfind(runtime_ + "/velnor-app-traffic-", 0), 0u) << again;
    struct stat st {};
    ASSERT_EQ(::lstat(again.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    EXPECT_EQ(st.st_uid, kUid);
    // A count of 1 rules out a second name for the file, which the extra-link case would otherwise
    // leave attached to it.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(slurp(again) == helperBytes_) << "pkexec would run what the user's process left there";
    ASSERT_EQ(::lstat(again.substr(0, again.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(cleanup(), "removed");
    // Whatever the tampering left behind besides (the extra link) is the user's.
    for (const auto& d : stagingDirs(runtime_)) fs::remove_all(d);
  }
}

TEST_F(StagingTest, AHelperOnAFuseMountIsStaged) {
  fs::create_directories("/tmp/fuse-app");
  // bindfs mirrors /tmp/app, so the probe started from the mount finds the helper beside itself on
  // FUSE. APPIMAGE is not set, which leaves the file system as the reason for staging.
  RunResult mount = run({"/usr/bin/bindfs", "/tmp/app", "/tmp/fuse-app"});
  ASSERT_EQ(mount.status, 0) << mount.err;
  // Set only after the mount succeeded, so TearDown does not try to detach something that was
  // never mounted.
  fuse_ = "/tmp/fuse-app";
  auto answers = stage("/tmp/fuse-app/client_probe", 2, {});
  expectOneStagedCopyIn(runtime_, answers[0]);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(cleanup(), "removed");
  EXPECT_TRUE(stagingDirs(runtime_).empty());
}

TEST_F(StagingTest, AnUnsafeRuntimeDirectoryFallsBackToTmp) {
  // Each case breaks one condition and keeps the other: the right owner with mode 0755, then mode
  // 0700 with the wrong owner. Either is enough to move the staging to /tmp.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"mode 0755", 0755, kUid}, {"owned by another user", 0700, kOtherUid}};
  for (auto& c : cases) {
    ::chmod(runtime_.c_str(), c.mode);
    ::chown(runtime_.c_str(), c.owner, c.owner);
    auto answers = stage("/tmp/app/client_probe", 1, {"APPIMAGE=/tmp/app.AppImage"});
    SCOPED_TRACE(c.name);
    expectOneStagedCopyIn("/tmp", answers[0]);
    EXPECT_TRUE(stagingDirs(runtime_).empty());
    EXPECT_EQ(cleanup(), "removed");
    // Also needed by the next round, which expects exactly one staging directory in /tmp.
    EXPECT_TRUE(stagingDirs("/tmp").empty());
  }
}

TEST_F(StagingTest, AHelperThatIsNotAnElfProgramIsMissing) {
  // The replacement exists and is executable, so only its content can give it away. It must be
  // reported as missing both in place and under APPIMAGE, and no staging directory may remain.
  writeFile("/tmp/app/VelnorAppTraffic", "#!/bin/sh\nexit 0\n", 0755);
  for (std::vector<std::string> env : {std::vector<std::string>{}, std::vector<std::string>{"APPIMAGE="}}) {
    auto answers = stage("/tmp/app/client_probe", 1, env);
    EXPECT_EQ(answers[0], "error:当前安装缺少应用分流辅助程序");
    EXPECT_EQ(cleanup(), "removed");
  }
  EXPECT_TRUE(stagingDirs(runtime_).empty());
}

TEST_F(StagingTest, PathsFollowTheClientsOwnExecutable) {
  SpawnOptions o;
  o.uid = user_.uid;
  o.gid = user_.gid;
  // Prints the client's own path and then the helper's, which is expected in the same directory.
  RunResult placed = run({"/tmp/app/client_probe", "paths"}, o);
  EXPECT_EQ(placed.out, "/tmp/app/client_probe\n/tmp/app/VelnorAppTraffic\n");
}

// Whatever already sits at the copy's path is neither followed nor replaced,
// and nothing is left behind by the failed attempt.
TEST(StagedCopyTest, NeverFollowsOrReplacesWhatIsAtTheCopysPath) {
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape. The result starts with the ELF magic bytes.
  const std::string bytes = "\x7f" "ELF staged bytes";
  // `plant` puts something at the path before the copy is attempted, and `check` confirms
  // afterwards that it is unchanged.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"a file",
       [](const std::string& d) { std::ofstream(d + "/VelnorAppTraffic") << "planted"; },
       [](const std::string& d) { EXPECT_EQ(slurp(d + "/VelnorAppTraffic"), "planted"); }},
      {"a link to a file",
       [](const std::string& d) {
         std::ofstream("/tmp/link-target") << "target";
         ASSERT_EQ(::symlink("/tmp/link-target", (d + "/VelnorAppTraffic").c_str()), 0);
       },
       [](const std::string& d) {
         // Both ends are checked: the target was not written through the link, and the link was
         // not swapped for a regular file.
         EXPECT_EQ(slurp("/tmp/link-target"), "target");
         EXPECT_TRUE(fs::is_symlink(d + "/VelnorAppTraffic"));
       }},
      {"a dangling link",
       [](const std::string& d) {
         // Opening such a link for creation in the ordinary way would create its target, so the
         // check looks for /tmp/dangling-target.
         ASSERT_EQ(::symlink("/tmp/dangling-target", (d + "/VelnorAppTraffic").c_str()), 0);
       },
       [](const std::string&) { EXPECT_FALSE(fs::exists("/tmp/dangling-target")); }},
      {"a directory", [](const std::string& d) { fs::create_directory(d + "/VelnorAppTraffic"); },
       [](const std::string& d) { EXPECT_TRUE(fs::is_directory(d + "/VelnorAppTraffic")); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "/tmp/planted";
    fs::remove_all(dir);
    fs::create_directory(dir);
    c.plant(dir);
    EXPECT_FALSE(app_traffic::WriteVerifiedCopy(dir, bytes));
    c.check(dir);
    fs::remove_all(dir);
    // remove_all deletes a link without following it, so the target outside the directory is
    // removed separately. In the cases that never made it, remove simply returns false.
    fs::remove("/tmp/link-target");
  }
  fs::create_directory("/tmp/empty-stage");
  // The same bytes succeed in an empty directory, which shows that the refusals above come from
  // what was planted and not from the content.
  EXPECT_TRUE(app_traffic::WriteVerifiedCopy("/tmp/empty-stage", bytes));
  EXPECT_EQ(slurp("/tmp/empty-stage/VelnorAppTraffic"), bytes);
}

}  // namespace
}  // namespace velnor::test
