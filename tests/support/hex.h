// Lowercase hexadecimal identifiers (revisions, credentials, runtime ids) of a
// given width, derived from a number so each test record can have its own.
#pragma once

#include <cstdio>
#include <string>

namespace velnor::test {

inline std::string hex(unsigned n, int digits) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%0*x", digits, n);
  return buf;
}

inline std::string hex64(unsigned n) { return hex(n, 64); }

}  // namespace velnor::test
