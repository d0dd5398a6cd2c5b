// Directory rules come from the desktop user, so they are checked with the
// user's view of the file system: a directory the user cannot reach reads as
// missing, whether it exists or not.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "apptraffic/routing/config.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

using test::hex64;

Json snapshotWith(const std::string& path) {
  Json app = {{"platform", "linux"}, {"path", path}, {"name", "Apps"}, {"match_kind", "directory"}};
  Json rule = {{"id", "apps"},     {"enabled", true},          {"applications", Json::array({app})},
               {"action", "node"}, {"username", hex64(0x100)}, {"password", hex64(0x200)}};
  return {{"schema_version", 2},        {"revision", hex64(1)},         {"host", "127.0.0.1"},
          {"port", 1080},               {"default_username", hex64(2)}, {"default_password", hex64(3)},
          {"fallback_action", "bypass"}, {"rules", Json::array({rule})}};
}

void makeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

TEST(DirectoryRulesAsTheUser, DirectoriesTheUserCannotReachReadAsMissing) {
  const test::TestUser user = test::addTestUser(4300);
  makeDir("/run/private", 0700);
  makeDir("/run/private/apps", 0755);
  makeDir("/run/open", 0755);
  makeDir("/run/open/apps", 0755);
  makeDir(user.home + "/apps", 0700, user.uid);
  checkDirectoryRulesAs(user.uid);

  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/run/private/apps", false},  // exists, but only root can tell
      {"/run/private/missing", false},
      {"/run/private", true},  // the user sees it, only not inside
      {"/run/open/apps", true},
      {user.home + "/apps", true},
      {"/run/open/missing", false},
  };
  for (const Case& c : cases) {
    auto r = DecodeSnapshot(snapshotWith(c.path).dump());
    if (c.accepted) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << (r.ok() ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text(), "应用目录不存在或目标已变化: " + c.path);
    }
  }
}

}  // namespace
}  // namespace velnor
