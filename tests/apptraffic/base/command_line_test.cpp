/*
 * One table drives parseCommandLine() through accepted and refused argument lists, and a second
 * test searches the usage text for option names and help texts. For rows that end in Help or Usage
 * only the outcome is compared, so their other columns carry no meaning.
 */
#include "apptraffic/base/command_line.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using O = ParsedCommandLine::Outcome;

// The first word is the program's name and is skipped. Options end at the first plain word or at
// "--": "extra --stop" leaves two positional words and stop unset, while "-- --stop" leaves one,
// as the "--" itself is dropped. An option that is not given reads as 0 or false.
TEST(CommandLine, ParsesOptionsInEveryAcceptedForm) {
  struct Case {
    std::vector<std::string> argv;
    O outcome;
    // 64 bits wide, since 4294967296 (2^32) must come through whole; 18446744073709551616 (2^64)
    // is the first value too large.
    uint64_t uid;
    // Wider than the accepted range, which ends at 2147483647. Unlike the uid it may be negative,
    // so "-3" after the option is taken as its value.
    int64_t hostPid;
    bool stop;
    size_t positional;
  } cases[] = {
      {{"h", "--uid", "1000", "--host-pid", "77"}, O::Run, 1000, 77, false, 0},
      {{"h", "--uid=1000", "--host-pid=77"}, O::Run, 1000, 77, false, 0},
      {{"h", "-uid", "1000", "-stop"}, O::Run, 1000, 0, true, 0},
      {{"h", "--stop", "--uid", "5"}, O::Run, 5, 0, true, 0},
      {{"h", "--stop=false", "--uid", "5"}, O::Run, 5, 0, false, 0},
      {{"h", "--uid", "4294967296"}, O::Run, 4294967296ULL, 0, false, 0},
      {{"h", "--uid", "5", "extra", "--stop"}, O::Run, 5, 0, false, 2},
      {{"h", "--uid", "5", "--", "--stop"}, O::Run, 5, 0, false, 1},
      {{"h", "--host-pid", "-3"}, O::Run, 0, -3, false, 0},
      {{"h", "--host-pid", "2147483647"}, O::Run, 0, 2147483647, false, 0},
      {{"h", "--help"}, O::Help, 0, 0, false, 0},
      {{"h", "-h"}, O::Help, 0, 0, false, 0},
      {{"h", "--uid"}, O::Usage, 0, 0, false, 0},
      {{"h", "--uid", "-1"}, O::Usage, 0, 0, false, 0},
      {{"h", "--uid", "12x"}, O::Usage, 0, 0, false, 0},
      {{"h", "--uid", "18446744073709551616"}, O::Usage, 0, 0, false, 0},
      {{"h", "--host-pid", "1.5"}, O::Usage, 0, 0, false, 0},
      // Values a pid cannot hold (4294968296 would wrap to pid 1000).
      {{"h", "--host-pid", "4294968296"}, O::Usage, 0, 0, false, 0},
      {{"h", "--host-pid", "2147483648"}, O::Usage, 0, 0, false, 0},
      {{"h", "--host-pid=-2147483649"}, O::Usage, 0, 0, false, 0},
      {{"h", "--stop=maybe"}, O::Usage, 0, 0, false, 0},
      {{"h", "--user", "5"}, O::Usage, 0, 0, false, 0},
      {{"h", "---uid", "5"}, O::Usage, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto p = parseCommandLine(c.argv);
    // Names the row in a failure by its first two arguments. Rows can share a label: both "--uid 5
    // extra" and "--uid 5 --" show as "--uid 5".
    std::string label = c.argv.size() > 1 ? c.argv[1] + (c.argv.size() > 2 ? " " + c.argv[2] : "") : "";
    EXPECT_EQ(p.outcome, c.outcome) << label;
    if (c.outcome != O::Run) continue;
    EXPECT_EQ(p.args.uid, c.uid) << label;
    EXPECT_EQ(p.args.hostPid, c.hostPid) << label;
    EXPECT_EQ(p.args.stop, c.stop) << label;
    EXPECT_EQ(p.args.positional.size(), c.positional) << label;
  }
}

TEST(CommandLine, UsageListsTheThreeOptionsWithTheirHelpTexts) {
  std::string usage = usageText("VelnorAppTraffic");
  for (const char* text : {"--uid", "桌面用户 UID", "--host-pid", "桌面宿主 PID", "--stop", "仅停止该用户现有捕获"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace velnor
