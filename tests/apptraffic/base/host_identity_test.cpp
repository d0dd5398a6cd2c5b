/*
 * Compares the text cleanPath() returns for absolute, relative and empty paths.
 */
#include "apptraffic/base/host_identity.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// At the root a ".." has nothing to remove and is dropped, but a relative path keeps it: in
// "a/../.." the first cancels "a" and the second remains. Empty input becomes ".".
TEST(CleanPath, ResolvesSeparatorsAndDotsLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},      {"/usr//bin///app", "/usr/bin/app"}, {"/usr/bin/app/", "/usr/bin/app"},
      {"/usr/./bin/./app", "/usr/bin/app"},  {"/usr/lib/../bin/app", "/usr/bin/app"},
      {"/../../usr/bin", "/usr/bin"},        {"/", "/"},                          {"//", "/"},
      {"", "."},                             {"a/../..", ".."},                   {"a/./b/", "a/b"},
      {"/opt/My App (x86)/run", "/opt/My App (x86)/run"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velnor
