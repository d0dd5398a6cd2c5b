// Crafted sandboxed apps on the real kernel, shaped as Flatpak and snapd
// make them (no app is downloaded, no network is needed): a Flatpak app is a
// files/ folder laid out like an installation, run with bubblewrap under its
// /.flatpak-info; a snap is a squashfs image per revision, mounted and shown
// to the app at /snap/<name>/<revision>. Each runs as the desktop user in a
// cgroup v2 scope of the real unit name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/decision/proc_linux.h"
#include "tests/support/sandbox.h"

namespace velnor::test {

namespace sandboxed_fs = std::filesystem;

inline constexpr const char* kScopeUuid = "0f4c9d1e-2b3a-4c5d-8e6f-7a8b9c0d1e2f";

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  sandboxed_fs::create_directories(sandboxed_fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// The cgroup v2 hierarchy this test process sees: the latest mount of it
// (earlier ones may lie under a sysfs mounted since).
inline std::string cgroupHierarchy() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    size_t start = 0;
    for (int field = 0; field < 4; ++field) start = line.find(' ', start) + 1;
    found = line.substr(start, line.find(' ', start) - start);
  }
  return found;
}

// A folder of test scopes in the cgroup hierarchy, removed with its scopes
// once their processes are gone.
class ScopeTree {
 public:
  ScopeTree() {
    const std::string hierarchy = cgroupHierarchy();
    if (hierarchy.empty()) return;
    top_ = hierarchy + "/velnor-sandbox-test-" + std::to_string(::getpid());
    ::mkdir(top_.c_str(), 0755);
  }
  ~ScopeTree() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      eventually([&] { return ::rmdir(it->c_str()) == 0 || errno == ENOENT; }, 5000);
    }
    if (!top_.empty()) ::rmdir(top_.c_str());
  }
  ScopeTree(const ScopeTree&) = delete;
  ScopeTree& operator=(const ScopeTree&) = delete;

  bool usable() const { return !top_.empty() && ::access(top_.c_str(), W_OK) == 0; }

  // The cgroup.procs file of a scope named `leaf` below a user slice.
  std::string scope(const std::string& leaf) {
    const std::string slice = top_ + "/app.slice";
    ::mkdir(slice.c_str(), 0755);
    const std::string dir = slice + "/" + leaf;
    ::mkdir(dir.c_str(), 0755);
    if (scopes_.empty()) scopes_.push_back(slice);
    scopes_.push_back(dir);
    return dir + "/cgroup.procs";
  }

 private:
  std::string top_;
  std::vector<std::string> scopes_;
};

// A Flatpak app in the installation at `root`: its deployed commit with
// files/bin/<program> (a copy of bash, which can open TCP and UDP flows on
// its own), the current/active links, the exported launcher, and the
// instance's /.flatpak-info (owned by `uid`, as Flatpak writes it).
struct FlatpakApp {
  std::string root;
  std::string id;
  std::string program;
  std::string commit = "5e1f0c3a9b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f1a3c5e7b9d0f";

  std::string appFolder() const { return root + "/app/" + id; }
  std::string files() const { return appFolder() + "/x86_64/stable/" + commit + "/files"; }
  std::string infoPath() const { return "/tmp/flatpak-info/" + id; }

  void install(uid_t uid, const std::string& infoName = "") const {
    sandboxed_fs::create_directories(files() + "/bin");
    installProgram("/usr/bin/bash", files() + "/bin/" + program);
    const std::string deploy = appFolder() + "/x86_64/stable";
    sandboxed_fs::remove(appFolder() + "/current");
    sandboxed_fs::create_directory_symlink("x86_64/stable", appFolder() + "/current");
    sandboxed_fs::remove(deploy + "/active");
    sandboxed_fs::create_directory_symlink(commit, deploy + "/active");
    writeText(deploy + "/" + commit + "/metadata", "[Application]\nname=" + id + "\n");
    writeText(deploy + "/" + commit + "/export/bin/" + id, "#!/bin/sh\nexec flatpak run " + id + " \"$@\"\n", 0755);
    sandboxed_fs::create_directories(root + "/exports/bin");
    sandboxed_fs::remove(root + "/exports/bin/" + id);
    sandboxed_fs::create_symlink("../../app/" + id + "/current/active/export/bin/" + id, root + "/exports/bin/" + id);
    writeText(infoPath(),
              "[Application]\nname=" + (infoName.empty() ? id : infoName) +
                  "\nruntime=runtime/org.velnor.Platform/x86_64/1\n\n[Instance]\ninstance-id=1\napp-path=" + files() +
                  "\nbranch=stable\narch=x86_64\n");
    if (::chown(infoPath().c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << infoPath();
  }

  // bubblewrap's arguments for the app: the host's /usr as its runtime, the
  // app's files at /app and its info at /.flatpak-info; `overlays` bind
  // further files (source, place) over the runtime.
  std::vector<std::string> bubblewrap(const std::vector<std::pair<std::string, std::string>>& overlays = {}) const {
    std::vector<std::string> args = {"/usr/bin/bwrap", "--die-with-parent", "--ro-bind", "/usr", "/usr",
                                     "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                                     "--symlink", "usr/bin", "/bin", "--ro-bind", files(), "/app",
                                     "--ro-bind", infoPath(), "/.flatpak-info"};
    for (const auto& [source, place] : overlays) {
      args.insert(args.end(), {"--ro-bind", source, place});
    }
    return args;
  }
};

// A snap revision as a squashfs image holding bin/<snap>, mounted read-only
// at /tmp/snaps/<snap>/<revision>.
struct SnapRevision {
  std::string snap;
  std::string revision;

  std::string mounted() const { return "/tmp/snaps/" + snap + "/" + revision; }
  std::string inside() const { return "/snap/" + snap + "/" + revision; }

  void install() const {
    const std::string tree = "/tmp/snap-trees/" + snap + "/" + revision;
    sandboxed_fs::create_directories(tree + "/bin");
    installProgram("/usr/bin/bash", tree + "/bin/" + snap);
    writeText(tree + "/meta/snap.yaml", "name: " + snap + "\nversion: '" + revision + "'\n");
    const std::string image = "/tmp/snap-images/" + snap + "_" + revision + ".snap";
    sandboxed_fs::create_directories("/tmp/snap-images");
    RunResult made = run({"/usr/bin/mksquashfs", tree, image, "-noappend", "-quiet", "-all-root"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // A kernel with squashfs and loop as modules loads them on demand only
    // through modprobe.
    (void)run({"/usr/sbin/modprobe", "-q", "squashfs"});
    (void)run({"/usr/sbin/modprobe", "-q", "loop"});
    sandboxed_fs::create_directories(mounted());
    RunResult mount = run({"/usr/bin/mount", "-t", "squashfs", "-o", "loop,ro", image, mounted()});
    ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
  }
  void remove() const { (void)run({"/usr/bin/umount", "-l", mounted()}); }

  std::vector<std::string> bubblewrap() const {
    return {"/usr/bin/bwrap", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
            "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin", "--ro-bind", mounted(), inside()};
  }
};

// Starts `command` as `uid` inside the scope whose cgroup.procs is `procs`:
// a root shell joins the scope and drops to the user before running it.
inline Child spawnInScope(const std::string& procs, uid_t uid, const std::vector<std::string>& command,
                          const SpawnOptions& extra = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "echo $$ > \"$0\" && u=\"$1\" && shift && exec /usr/bin/setpriv "
                                   "--reuid=\"$u\" --regid=\"$u\" --clear-groups -- \"$@\"",
                                   procs, std::to_string(uid)};
  argv.insert(argv.end(), command.begin(), command.end());
  SpawnOptions options = extra;
  options.uid = 0;
  return spawn(argv, options);
}

// The process bubblewrap started for the app (its child running
// `executable`), once there is one.
inline std::optional<socketOwner> sandboxedProcess(pid_t bwrap, const std::string& executable) {
  std::optional<socketOwner> found;
  eventually(
      [&] {
        for (const auto& entry : sandboxed_fs::directory_iterator("/proc")) {
          const std::string name = entry.path().filename();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const pid_t pid = std::stoi(name);
          std::ifstream stat("/proc/" + name + "/stat");
          std::string line;
          std::getline(stat, line);
          const size_t close = line.rfind(')');
          if (close == std::string::npos) continue;
          std::istringstream fields(line.substr(close + 2));
          std::string state;
          pid_t parent = 0;
          fields >> state >> parent;
          if (parent != bwrap) continue;
          Result<std::string> exe = processExecutable(pid);
          std::array<char, kProcTextSize> buffer;
          Result<std::string_view> start = readProcStat(pid, buffer);
          if (!exe || !start || *exe != executable) continue;
          found = socketOwner{pid, std::string(*start), *exe, "", ""};
          return true;
        }
        return false;
      },
      20000);
  return found;
}

}  // namespace velnor::test
