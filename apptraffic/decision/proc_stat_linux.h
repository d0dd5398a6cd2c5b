// Parsers of what /proc hands out: stat lines, getdents64 records and
// process directory names. Nothing here makes a system call, so every parser
// is table-tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apptraffic/base/result.h"

namespace velnor {

inline constexpr std::string_view kTextInvalidProcessIdentity = "invalid process identity";

// Start time of a process, field 22 of its /proc/<pid>/stat line: the
// decimal digits as the kernel wrote them (a view into `stat`). The command
// name in field 2 may hold any byte, ")" and blanks included, so fields are
// counted from the last ")".
Result<std::string_view> statStartTime(std::string_view stat);

// The number a /proc entry name stands for: digits only and no overflow of a
// signed 64-bit integer, otherwise 0.
int64_t procEntryNumber(std::string_view name);

// Whether an absolute path is already what cleanPath (path_clean.h) makes of
// it: no repeated separators, no "." or ".." elements, no trailing separator.
bool isCleanAbsolutePath(std::string_view path);

// A non-owning reference to a callable, so that directory walks take
// lambdas without allocating. The callable must outlive the call.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// What a directory visitor wants next.
enum class Walk { proceed, stop };

// Called per directory entry with the directory's descriptor and the entry
// name including its terminating NUL (ready for the *at system calls). An
// error ends the walk with that error; `Walk::stop` ends it without one.
using DirectoryVisitor = FunctionRef<Result<Walk>(int dirFd, std::string_view nameWithNul)>;

// Walks the struct linux_dirent64 records of one getdents64 read, skipping
// empty names and names that begin with ".". A short or overlong record, or a
// name without its NUL, fails with "invalid process identity".
Result<Walk> walkDirectoryRecords(std::string_view records, int dirFd, DirectoryVisitor visit);

}  // namespace velnor
