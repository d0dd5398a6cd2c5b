/*
 * Pins the version numbers and record strings built into the program, then gives the two record
 * parsers good and malformed text. A version is written here both as a number and inside its
 * record, so the two must change together.
 */
#include "apptraffic/base/build_info.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor {
namespace {

TEST(BuildInfo, DerivesVersionsFromTheEmbeddedRecords) {
  EXPECT_EQ(buildInfo().buildVersion, 2);
  EXPECT_EQ(buildInfo().protectionVersion, 3);
  std::string build = kBuildRecord;
  // The prefix has 27 characters, so the record has 27 + 64 + 1 = 92. This must hold before the
  // lines below index into it; a two-digit version would move the digits to offset 28.
  ASSERT_EQ(build.size(), std::string("VELNOR_APP_TRAFFIC_BUILD=2:").size() + 64 + 1);
  EXPECT_EQ(build.back(), ';');
  EXPECT_EQ(build.substr(27, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STREQ(kProtectionRecord, "VELNOR_APP_TRAFFIC_PROTECTION=3;");
  EXPECT_STREQ(kPolicyRecord, "VELNOR_APP_TRAFFIC_POLICY=3;");
}

TEST(BuildInfo, ParsesRecordVersions) {
  EXPECT_EQ(parseBuildVersion("VELNOR_APP_TRAFFIC_BUILD=17:abc;"), 17);
  EXPECT_EQ(parseBuildVersion("5:x"), 5);
  EXPECT_EQ(parseBuildVersion("VELNOR_APP_TRAFFIC_BUILD=x:abc;"), -1);
  EXPECT_EQ(parseBuildVersion("VELNOR_APP_TRAFFIC_BUILD=:abc;"), -1);
  EXPECT_EQ(parseProtectionVersion("VELNOR_APP_TRAFFIC_PROTECTION=9;"), 9);
  // Without digits this parser gives 0, where the build parser gives -1.
  EXPECT_EQ(parseProtectionVersion("VELNOR_APP_TRAFFIC_PROTECTION=;"), 0);
  EXPECT_EQ(parseProtectionVersion("VELNOR_APP_TRAFFIC_PROTECTION=x;"), 0);
}

}  // namespace
}  // namespace velnor
