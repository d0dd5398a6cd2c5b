/*
 * Reads process facts from /proc: start times, link targets, executables, directory entries and
 * directory owners. Paths are built or copied into fixed buffers with a closing NUL, and text is
 * mostly returned as views into a buffer the caller supplies, so that buffer must outlive the
 * result. Functions taking a directory descriptor resolve names relative to it and expect the NUL
 * to be counted in the name's view. Directory walks share one loop, which borrows its read buffer
 * from a process-wide pool.
 */
#include "apptraffic/decision/proc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "apptraffic/base/path_clean.h"

namespace velnor {

namespace {

Error invalidIdentity() { return Error(std::string(kTextInvalidProcessIdentity)); }

// The NUL must be inside the view, since data() goes to system calls that read up to it.
bool endsWithNul(std::string_view name) { return !name.empty() && name.back() == '\0'; }

// Copies a /proc path into a NUL-terminated buffer; false for the paths
// openProc refuses.
bool terminatedPath(std::string_view path, std::array<char, kProcPathLimit>& out) {
  // One byte is kept for the closing NUL. An embedded NUL would make the kernel see a shorter,
  // different path.
  if (path.size() >= kProcPathLimit || path.find('\0') != std::string_view::npos) return false;
  std::memcpy(out.data(), path.data(), path.size());
  out[path.size()] = '\0';
  return true;
}

// Directory-read buffers shared by every walk of the process. Taking and
// giving back never wait: an empty list means a fresh buffer, a full one
// means the buffer is freed.
class DirectoryBufferPool {
 public:
  // The exchange empties the slot in the same step, so two threads cannot get one buffer. Acquire
  // pairs with the release in give(), ordering the last user's writes before the reuse.
  std::unique_ptr<char[]> take() {
    for (auto& slot : slots_) {
      if (char* buffer = slot.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<char[]>(buffer);
    }
    return std::make_unique_for_overwrite<char[]>(kDirectoryBufferSize);
  }

  void give(std::unique_ptr<char[]> buffer) {
    char* raw = buffer.release();
    for (auto& slot : slots_) {
      // A failed compare overwrites expected with the slot's content, so it has to be null again
      // for each slot.
      char* expected = nullptr;
      if (slot.compare_exchange_strong(expected, raw, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    delete[] raw;
  }

 private:
  std::array<std::atomic<char*>, kDirectoryBufferPoolLimit> slots_{};
};

DirectoryBufferPool& directoryBuffers() {
  // Lives as long as the process: walks may run on any thread until exit.
  static DirectoryBufferPool* pool = new DirectoryBufferPool;
  return *pool;
}

// Holds one pooled buffer for a scope and gives it back on each way out, early returns included. A
// copy would give the same buffer back twice, hence no copying.
class PooledBuffer {
 public:
  PooledBuffer() : buffer_(directoryBuffers().take()) {}
  ~PooledBuffer() { directoryBuffers().give(std::move(buffer_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  char* data() { return buffer_.get(); }

 private:
  std::unique_ptr<char[]> buffer_;
};

// The descriptor stays the caller's, and reading goes on from its current position. Each call
// holds its own buffer, so a visitor may start another walk without overwriting the records still
// being visited.
Outcome walkOpenDirectory(int fd, DirectoryVisitor visit) {
  PooledBuffer buffer;
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer.data(), kDirectoryBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("getdents64");
    }
    if (n == 0) return success();
    Result<Walk> step = walkDirectoryRecords(std::string_view(buffer.data(), static_cast<size_t>(n)), fd, visit);
    // An error ends the walk as a failure, while a visitor's stop ends it as a success.
    if (!step) return step.error();
    if (*step == Walk::stop) return success();
    // A read with room left over does not mean the end: the kernel stops
    // filling the buffer early when a signal is pending. Only 0 ends it.
  }
}

}  // namespace

// Writes the whole name into the buffer: pid 42 with "/stat" gives "/proc/42/stat", 13 characters,
// so 14 bytes are needed. The returned view leaves out the NUL, but it is there right behind, and
// callers may widen the view by one to take it in.
Result<std::string_view> procName(pid_t pid, std::string_view suffix, std::span<char> buffer) {
  constexpr std::string_view kPrefix = "/proc/";
  if (buffer.size() < kPrefix.size()) return invalidIdentity();
  char* out = buffer.data();
  char* end = buffer.data() + buffer.size();
  std::memcpy(out, kPrefix.data(), kPrefix.size());
  out += kPrefix.size();
  auto [next, ec] = std::to_chars(out, end, pid);
  if (ec != std::errc() || static_cast<size_t>(end - next) < suffix.size() + 1) return invalidIdentity();
  std::memcpy(next, suffix.data(), suffix.size());
  next += suffix.size();
  *next = '\0';
  return std::string_view(buffer.data(), static_cast<size_t>(next - buffer.data()));
}

Result<UniqueFd> openProc(std::string_view path) {
  std::array<char, kProcPathLimit> name;
  if (!terminatedPath(path, name)) return invalidIdentity();
  int fd = ::open(name.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + std::string(path));
  return UniqueFd(fd);
}

namespace proc_raw {

// readlinkat neither adds a NUL nor reports a cut target, so a result that fills the buffer counts
// as a failure: 16 bytes can return at most 15. Failures are told through errno.
ssize_t readLinkAt(int dirFd, const char* name, std::span<char> buffer) {
  if (buffer.empty()) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n = ::readlinkat(dirFd, name, buffer.data(), buffer.size());
  if (n < 0) return -1;
  if (static_cast<size_t>(n) == buffer.size()) {
    errno = EINVAL;  // may have been cut
    return -1;
  }
  return n;
}

}  // namespace proc_raw

namespace {

// Reads the start time from an open stat file, from its beginning: procfs
// renders the line afresh on every read. False for a failed, empty or
// possibly cut read and for a malformed line.
bool readStartTimeFrom(int statFd, std::span<char> buffer, std::string_view& start) {
  if (buffer.empty()) return false;
  ssize_t n;
  do {
    n = ::pread(statFd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A line that exactly fills the buffer is refused too, because its end cannot be told from a
  // cut.
  if (n <= 0 || static_cast<size_t>(n) == buffer.size()) return false;
  Result<std::string_view> parsed = statStartTime(std::string_view(buffer.data(), static_cast<size_t>(n)));
  if (!parsed) return false;
  // Set only on success; a failed read leaves the caller's view as it was.
  start = *parsed;
  return true;
}

}  // namespace

namespace proc_raw {

UniqueFd openStat(pid_t pid) {
  std::array<char, kProcNameSize> name;
  if (!procName(pid, "/stat", name)) {
    // Gives a name that does not fit a definite errno, which readProcStat turns into the
    // invalid-identity error.
    errno = EINVAL;
    return UniqueFd();
  }
  return UniqueFd(::open(name.data(), O_RDONLY | O_CLOEXEC));
}

UniqueFd openStatAt(int procFd, std::string_view nameWithNul) {
  if (!endsWithNul(nameWithNul)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return UniqueFd(::openat(procFd, nameWithNul.data(), O_RDONLY | O_CLOEXEC));
}

bool readStartTime(int statFd, std::span<char> buffer, std::string_view& start) {
  return readStartTimeFrom(statFd, buffer, start);
}

}  // namespace proc_raw

Result<std::string_view> readProcStat(pid_t pid, std::span<char> buffer) {
  UniqueFd fd = proc_raw::openStat(pid);
  if (!fd) {
    if (errno == EINVAL) return invalidIdentity();
    return errnoError("open /proc/" + std::to_string(pid) + "/stat");
  }
  std::string_view start;
  if (!readStartTimeFrom(fd.get(), buffer, start)) return invalidIdentity();
  return start;
}

// Applies the same full-buffer rule as readLinkAt, but reports through Result: system failures
// keep their errno text, while a bad name or a possibly cut target is an invalid identity.
Result<std::string_view> readProcLinkAt(int dirFd, std::string_view nameWithNul, std::span<char> buffer) {
  if (!endsWithNul(nameWithNul) || buffer.empty()) return invalidIdentity();
  ssize_t n = ::readlinkat(dirFd, nameWithNul.data(), buffer.data(), buffer.size());
  if (n < 0) return errnoError("readlink");
  if (static_cast<size_t>(n) == buffer.size()) return invalidIdentity();
  return std::string_view(buffer.data(), static_cast<size_t>(n));
}

Result<std::string_view> readProcLink(std::string_view path, std::span<char> buffer) {
  std::array<char, kProcPathLimit> name;
  if (!terminatedPath(path, name)) return invalidIdentity();
  // The added 1 takes in the NUL that terminatedPath wrote.
  return readProcLinkAt(AT_FDCWD, std::string_view(name.data(), path.size() + 1), buffer);
}

Result<std::string> processExecutable(pid_t pid) {
  std::array<char, kProcNameSize> name;
  Result<std::string_view> path = procName(pid, "/exe", name);
  if (!path) return path.error();
  // procName left a NUL just past its view, so widening by one is within the buffer.
  return processExecutableAt(AT_FDCWD, std::string_view(path->data(), path->size() + 1));
}

Result<std::string> processExecutableAt(int procFd, std::string_view nameWithNul) {
  std::array<char, kProcTextSize> buffer;
  Result<std::string_view> link = readProcLinkAt(procFd, nameWithNul, buffer);
  if (!link) return link.error();
  std::string_view executable = *link;
  // A link reading "/usr/bin/app (deleted)" gives "/usr/bin/app", so a process keeps its
  // executable's name after the file is unlinked. The result is copied into a string, as the
  // buffer ends with this call.
  if (executable.ends_with(kDeletedSuffix)) executable.remove_suffix(kDeletedSuffix.size());
  if (executable.empty() || executable.front() != '/') return invalidIdentity();
  // The kernel writes clean paths: the cleaner (and its allocations) is
  // rarely needed.
  if (isCleanAbsolutePath(executable)) return std::string(executable);
  return cleanPath(executable);
}

Outcome walkProcDirectory(std::string_view path, DirectoryVisitor visit) {
  Result<UniqueFd> fd = openProc(path);
  if (!fd) return fd.error();
  return walkOpenDirectory(fd->get(), visit);
}

Outcome walkProcDirectoryAt(int dirFd, std::string_view nameWithNul, DirectoryVisitor visit) {
  // The size here counts the NUL, so the longest accepted name is the same as in terminatedPath.
  if (!endsWithNul(nameWithNul) || nameWithNul.size() > kProcPathLimit) return invalidIdentity();
  UniqueFd fd(::openat(dirFd, nameWithNul.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errnoError("open");
  return walkOpenDirectory(fd.get(), visit);
}

// Any failure answers false, so a process that exits before the call counts as not belonging to
// the user.
bool procDirectoryUID(int dirFd, std::string_view nameWithNul, uid_t uid) {
  if (!endsWithNul(nameWithNul)) return false;
  struct stat st;
  return ::fstatat(dirFd, nameWithNul.data(), &st, 0) == 0 && st.st_uid == uid;
}

}  // namespace velnor
