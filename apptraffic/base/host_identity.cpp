/*
 * Builds a hostIdentity from /proc and compares a fresh one with a stored one. readHost opens the
 * process directory and readHostAt reads owner, executable link, stat text and network namespace
 * relative to it, returning an Error at the first check that fails. alive() repeats the whole
 * read, so a deleted executable or a changed namespace also counts as not alive.
 */
#include "apptraffic/base/host_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "apptraffic/base/fd.h"

namespace velnor {

namespace {

bool readLinkAt(int dir, const char* name, std::string& out) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  // readlinkat cuts a long target silently, so a completely filled buffer is treated as cut off.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

bool readSmallFileAt(int dir, const char* name, std::string& out) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<hostIdentity> readHost(pid_t pid) {
  if (pid < 2) return Error("宿主进程无效");
  UniqueFd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Error("宿主进程不存在");
  return readHostAt(dir.get(), pid);
}

Result<hostIdentity> readHostAt(int procDir, pid_t pid) {
  struct stat st {};
  if (::fstat(procDir, &st) != 0) return Error("宿主进程不存在");
  hostIdentity id;
  id.pid = pid;
  id.uid = st.st_uid;

  std::string exe;
  static constexpr std::string_view kDeleted = " (deleted)";
  if (!readLinkAt(procDir, "exe", exe) || exe.empty() || exe[0] != '/' || std::string_view(exe).ends_with(kDeleted))
    return Error("无法验证宿主程序路径");

  std::string stat;
  if (!readSmallFileAt(procDir, "stat", stat)) return Error("无法验证宿主生命周期");
  // The command name in parentheses may itself hold spaces and ')', so splitting starts after the
  // last one: "7 (a) b) S 1" gives "S" as the first field.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error("宿主生命周期信息无效");
  std::vector<std::string_view> fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isBlank(rest[i])) ++i;
    size_t begin = i;
    while (i < rest.size() && !isBlank(rest[i])) ++i;
    if (i > begin) fields.push_back(rest.substr(begin, i - begin));
  }
  // fields[0] is stat field 3, the state, so field 22 is fields[19] and 20 entries are needed.
  if (fields.size() < 20 || fields[0] == "Z") return Error("宿主已退出");
  // Copied, because the fields are views into the local stat text.
  id.start = std::string(fields[19]);

  std::string selfNet, hostNet;
  if (!readLinkAt(AT_FDCWD, "/proc/self/ns/net", selfNet) || !readLinkAt(procDir, "ns/net", hostNet) ||
      selfNet != hostNet)
    return Error("宿主网络命名空间不一致");

  id.executable = cleanPath(exe);
  return id;
}

bool alive(const hostIdentity& identity) {
  auto now = readHost(identity.pid);
  return now.ok() && *now == identity;
}

}  // namespace velnor
