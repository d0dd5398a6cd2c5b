// Helpers that read processes out of /proc: start times, executables,
// descriptor links and directory walks. A process is known by its pid
// together with its start time, never by its pid alone.
//
// Paths are built into small caller buffers and directory-read buffers are
// recycled, so a check allocates little; every descriptor is close-on-exec
// and closed on every way out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/proc_stat_linux.h"
#include "apptraffic/base/result.h"

namespace velnor {

// Buffer sizes of the call sites.
inline constexpr size_t kProcNameSize = 64;         // /proc/<pid>/... names
inline constexpr size_t kProcPathLimit = 512;       // any /proc path, exclusive
inline constexpr size_t kProcTextSize = 4096;       // stat lines and exe links
inline constexpr size_t kSocketLinkSize = 64;       // socket:[<inode>] links
inline constexpr size_t kDirectoryBufferSize = 8192;
inline constexpr size_t kDirectoryBufferPoolLimit = 16;
inline constexpr std::string_view kDeletedSuffix = " (deleted)";

// Writes "/proc/<pid><suffix>" and a NUL into `buffer`; returns the name
// without the NUL (which follows it in the buffer). Fails with "invalid
// process identity" when it does not fit.
Result<std::string_view> procName(pid_t pid, std::string_view suffix, std::span<char> buffer);

// Opens a /proc path read-only. Paths of 512 bytes or more, or holding a NUL,
// fail with "invalid process identity".
Result<UniqueFd> openProc(std::string_view path);

// Start time of `pid` read from /proc/<pid>/stat through `buffer` (4096
// bytes at the call sites); the view points into `buffer`.
Result<std::string_view> readProcStat(pid_t pid, std::span<char> buffer);

// Absolute, cleaned path of the executable of `pid`, without the
// " (deleted)" the kernel appends once the file is gone.
Result<std::string> processExecutable(pid_t pid);
// The same for the link `nameWithNul` ("<pid>/exe" and its NUL) relative to
// the /proc directory `procFd`.
Result<std::string> processExecutableAt(int procFd, std::string_view nameWithNul);

// Link text of `path` (same limits as openProc) read into `buffer`. A link
// that fills the whole buffer may be cut and fails with "invalid process
// identity"; system errors pass on.
Result<std::string_view> readProcLink(std::string_view path, std::span<char> buffer);

// Link text of `nameWithNul` (a non-empty name ending with its NUL) relative
// to the directory `dirFd`.
Result<std::string_view> readProcLinkAt(int dirFd, std::string_view nameWithNul, std::span<char> buffer);

// Walks the entries of a /proc directory in the kernel's order (see
// DirectoryVisitor). Read errors and malformed records end the walk with
// their error.
Outcome walkProcDirectory(std::string_view path, DirectoryVisitor visit);

// The same for the directory `nameWithNul` relative to `dirFd`; saves the
// path lookup from the root when walking many /proc/<pid>/fd directories.
Outcome walkProcDirectoryAt(int dirFd, std::string_view nameWithNul, DirectoryVisitor visit);

// Whether the entry `nameWithNul` of `dirFd` (links followed) is owned by
// `uid`. /proc/<pid> belongs to the process's user while the process is
// dumpable.
bool procDirectoryUID(int dirFd, std::string_view nameWithNul, uid_t uid);

namespace proc_raw {
// Allocation-free forms for the hot paths of the owner lookup: they return a
// length, a descriptor or a flag and set errno (EINVAL for the cases the
// checked forms call "invalid process identity").

// Link text length of `name` (NUL-terminated) relative to `dirFd`, or -1.
ssize_t readLinkAt(int dirFd, const char* name, std::span<char> buffer);

// /proc/<pid>/stat opened read-only. The descriptor stays bound to that
// process: once it has exited, reads fail even if its pid was reused.
UniqueFd openStat(pid_t pid);
// "<pid>/stat" (`nameWithNul`, NUL-terminated) relative to the /proc
// directory `procFd`, with the same binding.
UniqueFd openStatAt(int procFd, std::string_view nameWithNul);

// Start time read from the beginning of an open stat file into `start` (a
// view into `buffer`); false on any failure.
bool readStartTime(int statFd, std::span<char> buffer, std::string_view& start);
}  // namespace proc_raw

}  // namespace velnor
