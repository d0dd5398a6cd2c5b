/*
 * Builds the list of programs a rule can name, turns a picked path into a record, and puts the
 * helper where it can be run as root. Catalogue and picked paths that are not sandboxed apps go
 * through CanonicalExecutable, so one program reached by several links ends up under one path.
 * StageHelper finds the helper beside the client and, when it has to be copied out, relies on
 * WriteVerifiedCopy for a new copy and StagedCopyIntact for an earlier one. The only state carried
 * between stagings is the caller's directory string, which RemoveStagedHelper needs for the
 * cleanup.
 */
#include "runner/applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "runner/sandbox_apps.h"

namespace app_traffic {
namespace {

constexpr char kHelperName[] = "/VelnorAppTraffic";
constexpr char kStagingTemplate[] = "/velnor-app-traffic-XXXXXX";
// Caps both the read of the helper and the read-back of its copy; a file of exactly this size
// still passes.
constexpr long long kLargestStagedHelper = 268'435'456;
// Takes the field's own type, so the comparison in StageHelper involves no signed/unsigned
// conversion.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// Desktop entries that only start something else: a rule for them would
// match the wrapper, not the program the user meant.
constexpr std::array<std::string_view, 7> kLauncherWrappers = {"env",  "flatpak", "snap",   "sh",
                                                               "bash", "python",  "python3"};

// Owns one descriptor and closes it at scope exit, which covers the many early returns below. A
// negative value owns nothing, and copying is disabled so that no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor does not close it again.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool IsLauncherWrapper(const std::string& name) {
  for (auto wrapper : kLauncherWrappers)
    if (name == wrapper) return true;
  return false;
}

// Picks the process directories out of /proc: "1234" passes, while "self", "12a" and an empty name
// do not.
bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// readlink into a 4,096-byte buffer; a failure, an empty result or one that
// fills the buffer (possibly cut off) gives "".
std::string ReadLink(const char* path) {
  char buffer[4096] = {};
  ssize_t n = ::readlink(path, buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// The whole file, or false when unreadable or larger than `limit`.
bool ReadWhole(const std::string& path, long long limit, std::string& out, int extra_flags = 0) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (fd.get() < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very file that is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return false;
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // The size is tested again because the file may have grown since fstat. On this and the read
    // failure above, `out` is left with partial content.
    if (static_cast<long long>(out.size()) > limit) return false;
  }
  return true;
}

}  // namespace

std::string BaseName(const std::string& path) {
  // A path ending in "/" gives an empty name, which ResolveApplication has to handle for the root
  // folder.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ApplicationRecord Application(const std::string& path, const std::string& name) {
  return ApplicationRecord{path, name, false, {}, {}};
}

std::string CanonicalExecutable(const std::string& path) {
  if (path.empty() || path[0] != '/') return {};
  // realpath follows every link and removes "..", and returns a malloc'ed string that must go back
  // through free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  struct stat st {};
  // Refuses FIFOs and devices before the open below, which could block on them.
  if (::stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::access(resolved.get(), X_OK) != 0) return {};
  Fd fd(::open(resolved.get(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  unsigned char magic[4];
  if (::read(fd.get(), magic, sizeof magic) != 4) return {};
  // A script fails here even when it is executable, since it starts with "#!" and not the ELF
  // magic.
  if (magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') return {};
  return resolved.get();
}

// Fills a map keyed by path in three passes: the desktop's list, the exported sandbox entries,
// then running processes. The first pass assigns, so the last entry for a path wins; the later
// passes only add paths still absent, so a desktop name is never replaced by a bare file name.
std::vector<ApplicationRecord> Applications() {
  // Ordered by byte-wise path comparison (std::string compares as unsigned
  // chars through char_traits<char>::compare, i.e. memcmp).
  std::map<std::string, ApplicationRecord> catalogue;
  const std::vector<std::string> installations = FlatpakInstallations();

  GList* all = g_app_info_get_all();
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    if (!g_app_info_should_show(info)) continue;
    const char* file = G_IS_DESKTOP_APP_INFO(info) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info)) : nullptr;
    // A Flatpak or Snap app's entry starts a launcher (flatpak run, a /snap/bin
    // link): it stands for the app, not for the launcher's program.
    if (auto sandboxed = SandboxedEntry(info, file != nullptr ? file : "", installations)) {
      catalogue[sandboxed->path] = *sandboxed;
      continue;
    }
    const char* executable = g_app_info_get_executable(info);
    if (executable == nullptr || *executable == '\0') continue;
    std::string candidate;
    if (executable[0] == '/') {
      candidate = executable;
    } else {
      gchar* found = g_find_program_in_path(executable);
      if (found == nullptr) continue;
      candidate = found;
      g_free(found);
    }
    std::string path = CanonicalExecutable(candidate);
    // The wrapper test uses the resolved path, so a link with another name that leads to bash is
    // left out too.
    if (path.empty() || IsLauncherWrapper(BaseName(path))) continue;
    const char* name = g_app_info_get_name(info);
    catalogue[path] = Application(path, name != nullptr ? name : "");
  }
  // The list and a reference to each item belong to the caller, so both are released here.
  g_list_free_full(all, g_object_unref);

  // The exported entries of the installations, which the desktop's own list
  // only shows when its data directories name them.
  for (const std::string& folder : SandboxEntryFolders(installations)) {
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (dir == nullptr) continue;
    while (const gchar* entry = g_dir_read_name(dir)) {
      if (!g_str_has_suffix(entry, ".desktop")) continue;
      const std::string file = folder + "/" + entry;
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
      if (info == nullptr) continue;
      if (g_app_info_should_show(G_APP_INFO(info))) {
        if (auto sandboxed = SandboxedEntry(G_APP_INFO(info), file, installations))
          catalogue.emplace(sandboxed->path, *sandboxed);
      }
      g_object_unref(info);
    }
    g_dir_close(dir);
  }

  const uid_t uid = ::getuid();
  const std::string self = ExecutablePath();
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      if (!AllDigits(entry->d_name)) continue;
      std::string base = std::string("/proc/") + entry->d_name;
      struct stat st {};
      // A process may exit between readdir and this stat; it is then skipped like one of another
      // user.
      if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
      // For a deleted program the kernel appends " (deleted)" to the link, so the path normally no
      // longer resolves and the process is skipped.
      std::string link = ReadLink((base + "/exe").c_str());
      if (link.empty()) continue;
      std::string path = CanonicalExecutable(link);
      if (path.empty() || path == self || catalogue.count(path) != 0) continue;
      catalogue.emplace(path, Application(path, BaseName(path)));
    }
    ::closedir(proc);
  }

  std::vector<ApplicationRecord> records;
  records.reserve(catalogue.size());
  for (auto& [path, record] : catalogue) records.push_back(record);
  return records;
}

// Tries a folder first, then a launcher link, then an ELF file. The link must be looked at before
// CanonicalExecutable, which would follow it to the launcher's program and lose the app.
ApplicationRecord ResolveApplication(const std::string& path) {
  const std::vector<std::string> installations = FlatpakInstallations();
  if (!path.empty() && path[0] == '/') {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    struct stat st {};
    if (resolved && ::stat(resolved.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(resolved.get(), R_OK | X_OK) == 0) {
      std::string folder = resolved.get();
      if (auto app = StableSandboxPath(path, folder, true, installations)) return *app;
      std::string name = BaseName(folder);
      // BaseName("/") is empty, so the root folder is named by its path.
      ApplicationRecord record = Application(folder, name.empty() ? folder : name);
      record.directory = true;
      return record;
    }
    // A Flatpak or Snap launcher is a link to what starts the app: it names
    // the app.
    struct stat link {};
    // lstat looks at the path as picked, because the resolved one is no longer a link.
    if (resolved && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      if (auto launcher = StableSandboxPath(path, "", false, installations)) return *launcher;
    }
  }
  std::string executable = CanonicalExecutable(path);
  if (executable.empty())
    throw std::runtime_error("请选择存在的 ELF 可执行文件；脚本、.desktop 和启动包装器不能直接作为应用规则");
  if (auto app = StableSandboxPath(path, executable, false, installations)) return *app;
  return Application(executable, BaseName(executable));
}

std::string ExecutablePath() { return ReadLink("/proc/self/exe"); }

std::string HelperPath() {
  std::string self = ExecutablePath();
  if (self.empty()) return {};
  // With "/opt/app/client" the last slash is at 8, so "/opt/app" is kept and kHelperName brings
  // its own slash.
  auto slash = self.rfind('/');
  return (slash == std::string::npos ? self : self.substr(0, slash)) + kHelperName;
}

bool WriteVerifiedCopy(const std::string& dir, const std::string& bytes) {
  const std::string copy = dir + kHelperName;
  bool created = false;
  bool ok = false;
  {
    // Mode 0500 does not hinder the writes below: access is checked at open, and the creating open
    // gets its write descriptor.
    Fd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
    if (fd.get() >= 0) {
      created = true;
      size_t written = 0;
      while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 ends the loop as well, so it cannot spin without progress.
        if (n <= 0) break;
        written += static_cast<size_t>(n);
      }
      // Closed by hand because a write error may surface only at close. The file must also not be
      // open for writing when it is run, or exec fails with ETXTBSY.
      const bool closed = ::close(fd.release()) == 0;
      std::string back;
      ok = closed && written == bytes.size() &&
           ReadWhole(copy, kLargestStagedHelper, back, O_NOFOLLOW) && back == bytes;
    }
  }
  // Only a copy made here is removed: whatever else sits at its path is
  // neither followed nor replaced.
  if (!ok && created) ::unlink(copy.c_str());
  return ok;
}

namespace {

// The staged copy still as it was made: its directory private to the user,
// the copy itself a single-link regular file of the user with mode 0500,
// opened without following a link, and holding exactly the helper's bytes.
bool StagedCopyIntact(const std::string& dir, const std::string& bytes) {
  struct stat st {};
  // lstat refuses a link in place of the directory, and the 07777 mask demands exactly 0700, with
  // no setuid, setgid or sticky bit.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 07777) != 0700)
    return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check then refuses.
  Fd fd(::open((dir + kHelperName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0500 || st.st_nlink != 1 ||
      st.st_size != static_cast<off_t>(bytes.size()))
    return false;
  std::string content;
  content.reserve(bytes.size());
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Stops once the content outgrows the helper, so a file that keeps growing cannot fill memory.
    if (content.size() > bytes.size()) return false;
  }
  return content == bytes;
}

}  // namespace

std::string StageHelper(std::string& staged_dir) {
  const std::string helper = CanonicalExecutable(HelperPath());
  if (helper.empty()) throw std::runtime_error("当前安装缺少应用分流辅助程序");

  struct statfs fs {};
  const bool queried = ::statfs(helper.c_str(), &fs) == 0;
  // By default a FUSE mount is closed to everyone but the user who mounted it, root included, so
  // the helper could not be started from there. A failed statfs counts as no FUSE.
  const bool needed = std::getenv("APPIMAGE") != nullptr || (queried && fs.f_type == kFuseMagic);
  if (!needed) return helper;

  std::string bytes;
  if (!ReadWhole(helper, kLargestStagedHelper, bytes)) throw std::runtime_error("无法读取 AppImage 内的辅助程序");
  if (!staged_dir.empty()) {
    // The copy lies in the user's own directory, where any process of the
    // user may have changed it since: it is run as root only while it is
    // still exactly the helper, else staged afresh.
    if (StagedCopyIntact(staged_dir, bytes)) return staged_dir + kHelperName;
    RemoveStagedHelper(staged_dir);
    staged_dir.clear();
  }

  std::string base = "/tmp";
  if (const char* runtime = g_get_user_runtime_dir()) {
    struct stat st {};
    // The runtime directory is used only when group and others have no access: 0700 & 077 is 0 and
    // passes, 0755 & 077 is 055 and falls back to /tmp.
    if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0)
      base = runtime;
  }
  std::string dir = base + kStagingTemplate;
  // mkdtemp replaces the X characters in place, so `dir` holds the real name afterwards.
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("无法创建辅助程序私有运行目录");
  ::chmod(dir.c_str(), 0700);
  staged_dir = dir;

  if (!WriteVerifiedCopy(staged_dir, bytes)) {
    ::rmdir(staged_dir.c_str());
    // Cleared so that the next call does not look for a copy in the removed directory.
    staged_dir.clear();
    throw std::runtime_error("辅助程序提取校验失败");
  }
  return staged_dir + kHelperName;
}

void RemoveStagedHelper(const std::string& staged_dir) {
  // Without this check an empty string would make the unlink below act on the helper's name in the
  // root directory.
  if (staged_dir.empty()) return;
  ::unlink((staged_dir + kHelperName).c_str());
  ::rmdir(staged_dir.c_str());
}

}  // namespace app_traffic
