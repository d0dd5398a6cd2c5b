// Directory rules are checked against the file system: real directories,
// files and symbolic links in a scratch directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apptraffic/routing/config.h"
#include "tests/support/hex.h"

namespace velnor {
namespace {

using test::hex64;

// Gives each test its own tree: apps with sub and the file tool, link pointing to apps, and
// dangling pointing to nothing. Paths in the tests are root_ plus a suffix, so the only links in
// them are the ones made here.
class DirectoryRules : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/velnor-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The scratch directory itself must be named without symbolic links.
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(pattern, resolved), nullptr);
    root_ = resolved;
    ASSERT_EQ(::mkdir((root_ + "/apps").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/apps/sub").c_str(), 0755), 0);
    std::ofstream(root_ + "/apps/tool") << "#!/bin/sh\n";
    // The relative target is resolved from the link's own directory, so link leads to root_/apps.
    ASSERT_EQ(::symlink("apps", (root_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/missing").c_str(), (root_ + "/dangling").c_str()), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and root_ is then still empty. remove_all
    // deletes the links themselves and does not follow them.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Everything but the path, the match kind and the enabled flag is fixed and valid, so a refusal
  // comes from one of those three.
  Json snapshotWith(const std::string& path, const std::string& kind, bool enabled = true) {
    Json app = {{"platform", "linux"}, {"path", path}, {"name", "Apps"}, {"match_kind", kind}};
    Json rule = {{"id", "apps"},      {"enabled", enabled},         {"applications", Json::array({app})},
                 {"action", "node"},  {"username", hex64(0x100)}, {"password", hex64(0x200)}};
    return {{"schema_version", 2},        {"revision", hex64(1)},       {"host", "127.0.0.1"},
            {"port", 1080},               {"default_username", hex64(2)}, {"default_password", hex64(3)},
            {"fallback_action", "bypass"}, {"rules", Json::array({rule})}};
  }

  std::string root_;
};

// A missing path, a file and a link anywhere in the path all get the same error text. The
// executable rows show that the file system check belongs to the kind "directory" alone.
TEST_F(DirectoryRules, AcceptOnlyARealDirectoryNamedWithoutLinks) {
  struct Case {
    std::string path;  // below the scratch directory
    std::string kind;
    bool enabled;
    bool accepted;
  } cases[] = {
      {"/apps", "directory", true, true},
      {"/apps/sub", "directory", true, true},
      {"/link", "directory", true, false},       // a link to a directory
      {"/link/sub", "directory", true, false},   // a directory reached through a link
      {"/missing", "directory", true, false},
      {"/dangling", "directory", true, false},
      {"/apps/tool", "directory", true, false},  // a file
      {"/link", "directory", false, false},      // disabled rules are checked too
      {"/missing/tool", "executable", true, true},  // executables are not looked up
      {"/link/tool", "executable", true, true},
  };
  for (const auto& c : cases) {
    std::string path = root_ + c.path;
    auto r = DecodeSnapshot(snapshotWith(path, c.kind, c.enabled).dump());
    if (c.accepted) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << (r.ok() ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text(), "应用目录不存在或目标已变化: " + path) << c.path;
    }
  }
}

// "/" is the one clean path that ends in a slash, so it is checked separately.
TEST_F(DirectoryRules, RootDirectoryIsAccepted) {
  auto r = DecodeSnapshot(snapshotWith("/", "directory").dump());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
}

TEST_F(DirectoryRules, ValidatedDirectoryRuleMatchesProgramsBelowIt) {
  auto r = DecodeSnapshot(snapshotWith(root_ + "/apps", "directory").dump());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Match(*r, root_ + "/apps/tool").ruleId, "apps");
  // sub/deeper is not created anywhere, so this match can only come from the text of the path.
  EXPECT_EQ(Match(*r, root_ + "/apps/sub/deeper/tool").ruleId, "apps");
  // The same program reached through the link matches only as spelled.
  Route viaLink = Match(*r, root_ + "/link/tool");
  EXPECT_EQ(viaLink.ruleId, "default");
  // The bypass flag comes from the snapshot's fallback action, which confirms that no rule was
  // used.
  EXPECT_TRUE(viaLink.bypass);
}

// Validation has to look at the directory each time. After the swap the path root_/apps still
// leads to the same contents, but through a link, and an earlier success must not carry over.
TEST_F(DirectoryRules, ALinkSwappedInAfterValidationFailsTheNextValidation) {
  auto r = DecodeSnapshot(snapshotWith(root_ + "/apps", "directory").dump());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(::rename((root_ + "/apps").c_str(), (root_ + "/real").c_str()), 0);
  ASSERT_EQ(::symlink("real", (root_ + "/apps").c_str()), 0);
  // Validate takes a pointer, so it gets a copy of the decoded snapshot.
  Snapshot again = *r;
  auto checked = Validate(&again);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text(), "应用目录不存在或目标已变化: " + root_ + "/apps");
}

}  // namespace
}  // namespace velnor
