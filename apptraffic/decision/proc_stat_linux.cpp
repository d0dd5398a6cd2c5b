/*
 * Decodes stat lines, entry names and getdents64 buffers that the caller has already read.
 * statStartTime returns a view into its input, so the result lasts no longer than that buffer.
 * walkDirectoryRecords steps through the records and hands names to a visitor, whose stop or error
 * goes straight back to the caller. procEntryNumber reports a bad name as 0 instead of an error.
 */
#include "apptraffic/decision/proc_stat_linux.h"

#include <cstring>
#include <limits>

namespace velnor {

namespace {

bool isFieldSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Empty text passes too; statStartTime only asks about words of at least one character.
bool allDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1),
// d_name (NUL-terminated, padded to the record length).
constexpr size_t kDirentReclenOffset = 16;
constexpr size_t kDirentNameOffset = 19;
constexpr size_t kDirentMinimum = 20;

}  // namespace

Result<std::string_view> statStartTime(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Error(std::string(kTextInvalidProcessIdentity));
  std::string_view rest = stat.substr(close + 1);
  // Field 22 is the 20th word after the command name (field 2).
  constexpr int kStartTimeWord = 20;
  int word = 0;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isFieldSeparator(rest[i])) ++i;
    if (i == rest.size()) break;
    size_t begin = i;
    while (i < rest.size() && !isFieldSeparator(rest[i])) ++i;
    if (++word == kStartTimeWord) {
      std::string_view start = rest.substr(begin, i - begin);
      if (!allDigits(start)) return Error(std::string(kTextInvalidProcessIdentity));
      return start;
    }
  }
  return Error(std::string(kTextInvalidProcessIdentity));
}

int64_t procEntryNumber(std::string_view name) {
  if (name.empty()) return 0;
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With digit 8 the bound is
    // 922337203685477579, so 9223372036854775808 gives 0, while 9223372036854775807 still fits.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool isCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.back() == '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    // Three characters cover the longest case, "../". At the end of the path the view is shorter,
    // so a final "." or ".." is caught by equality; "/a/..b" passes.
    const std::string_view next = path.substr(i + 1, 3);
    if (next.starts_with('/') || next == "." || next == ".." || next.starts_with("./") || next.starts_with("../"))
      return false;
  }
  return true;
}

Result<Walk> walkDirectoryRecords(std::string_view records, int dirFd, DirectoryVisitor visit) {
  while (!records.empty()) {
    if (records.size() < kDirentMinimum) return Error(std::string(kTextInvalidProcessIdentity));
    uint16_t reclen = 0;
    std::memcpy(&reclen, records.data() + kDirentReclenOffset, sizeof reclen);
    // The lower bound keeps the loop advancing and leaves at least one byte for the name; the
    // upper one keeps the name search inside the buffer.
    if (reclen < kDirentMinimum || reclen > records.size()) return Error(std::string(kTextInvalidProcessIdentity));
    std::string_view field = records.substr(kDirentNameOffset, reclen - kDirentNameOffset);
    size_t nul = field.find('\0');
    if (nul == std::string_view::npos) return Error(std::string(kTextInvalidProcessIdentity));
    records.remove_prefix(reclen);
    if (nul == 0 || field.front() == '.') continue;
    Result<Walk> step = visit(dirFd, field.substr(0, nul + 1));
    if (!step || *step == Walk::stop) return step;
  }
  return Walk::proceed;
}

}  // namespace velnor
