/*
 * Checks the parsing of process start times and numbers, lexical path cleaning and the walk over
 * raw directory records on input built in memory, so no process or directory has to exist. The
 * tests run the functions on literal tables or built samples and compare value or error text. The
 * record tests assemble byte buffers with two helpers and pass them to the walker with a visitor
 * that records names and can end the walk.
 */
#include "apptraffic/decision/proc_stat_linux.h"

#include "apptraffic/base/path_clean.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velnor {
namespace {

// A stat line whose fields after the command name are "3 4 5 ... 52", with
// field 22 replaced by `start`.
std::string statLine(const std::string& comm, const std::string& start, const std::string& sep = " ") {
  std::string line = "4242 (" + comm + ")";
  // Each filler field holds its own number, so a parser that is off by one returns 21 or 23
  // instead of `start`.
  for (int field = 3; field <= 52; ++field) line += sep + (field == 22 ? start : std::to_string(field));
  return line + "\n";
}

// The command name may itself hold parentheses and blanks, so fields can only be counted from the
// last ')'. For "a) b (c) 1 2 3", counting from the first ')' would make field 22 the filler 17
// instead of 987.
TEST(StatStartTime, ReadsFieldTwentyTwoWhateverTheCommandNameHolds) {
  struct Case {
    const char* what;
    std::string stat;
    std::string start;
  };
  const Case cases[] = {
      {"plain name", statLine("bash", "123456"), "123456"},
      {"parentheses and blanks", statLine("a) b (c) 1 2 3", "987"), "987"},
      {"closing parenthesis last", statLine("x))", "5"), "5"},
      {"name of digits and blanks", statLine("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", "77"), "77"},
      {"tabs and newlines between fields", statLine("t", "31", "\t\n "), "31"},
      {"runs of blanks", statLine("r", "8", "   "), "8"},
      {"start time is the last field", "1 (n) R 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 66", "66"},
      {"zero", statLine("z", "0"), "0"},
  };
  for (const auto& c : cases) {
    Result<std::string_view> start = statStartTime(c.stat);
    ASSERT_TRUE(start.ok()) << c.what;
    EXPECT_EQ(*start, c.start) << c.what;
  }
}

// The start time must consist of digits alone: signs, fractions and trailing letters are refused.
// A line that ends before field 22 gives the same error as one without parentheses.
TEST(StatStartTime, RefusesMalformedLines) {
  const std::string cases[] = {
      "",
      "no parenthesis 1 2 3",
      statLine("n", "12a"),
      statLine("n", "-12"),
      statLine("n", "+12"),
      statLine("n", "1.5"),
      "1 (n) R 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",  // one field short
      "1 (n)",
  };
  for (const auto& stat : cases) {
    Result<std::string_view> start = statStartTime(stat);
    ASSERT_FALSE(start.ok()) << stat;
    EXPECT_EQ(start.error().text(), "invalid process identity");
  }
}

// Zero is the answer for a name that is no number, and also for "0" itself, so a caller can't tell
// the two apart. INT64_MAX is the last value accepted; one more gives 0 rather than wrapping.
// Leading zeros are allowed.
TEST(ProcEntryNumber, AcceptsDigitsOnlyWithinSigned64Bits) {
  struct Case {
    std::string name;
    int64_t value;
  };
  const Case cases[] = {
      {"1", 1},
      {"4194304", 4194304},
      {"0", 0},
      {"", 0},
      {"self", 0},
      {"12a", 0},
      {"-5", 0},
      {"+5", 0},
      {" 5", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"99999999999999999999", 0},
      {"0007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(procEntryNumber(c.name), c.value) << c.name;
}

// Only the text counts, so the paths need not exist. A ".." at the root is dropped, while a
// relative path keeps those it can't cancel: in "a/../.." the first removes "a" and the second
// stays. An empty path becomes ".".
TEST(CleanPath, ResolvesElementsLexically) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"//usr///bin//app/", "/usr/bin/app"},
      {"/usr/./bin/../lib/app", "/usr/lib/app"},
      {"/../../app", "/app"},
      {"/..", "/"},
      {"/", "/"},
      {"/a/b/../../..", "/"},
      {"", "."},
      {".", "."},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"a/./b/", "a/b"},
      {"/opt/My App (1)/bin", "/opt/My App (1)/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(IsCleanAbsolutePath, AgreesWithTheCleaner) {
  const std::string paths[] = {
      "/",  "/usr/bin/app", "/usr//bin", "/usr/./bin", "/usr/../bin", "/usr/bin/", "/usr/bin/.", "/usr/bin/..",
      "/.", "/..",          "//",        "/.hidden",   "/..x/y",      "/a/...",    "/a b/c (1)", "relative/path",
      "",   ".",            "./a",       "/a/.b/c",
  };
  for (const auto& path : paths) {
    // The cleaner supplies the expected answer: a path is clean if it is absolute and cleaning
    // leaves it unchanged. The empty test comes first because front() needs a character. Names
    // such as "..x" or "..." are ordinary elements and stay clean.
    const bool clean = !path.empty() && path.front() == '/' && cleanPath(path) == path;
    EXPECT_EQ(isCleanAbsolutePath(path), clean) << path;
  }
}

// One linux_dirent64 record with its natural, 8-byte padded length.
std::string direntRecord(const std::string& name) {
  // 19 header bytes, the name and its NUL, rounded up to a multiple of 8: "123" needs 23 bytes and
  // takes 24.
  const size_t length = (19 + name.size() + 1 + 7) & ~size_t{7};
  std::string record(length, '\0');
  const uint64_t ino = 77;
  const uint16_t reclen = static_cast<uint16_t>(length);
  std::memcpy(record.data(), &ino, sizeof ino);
  // The record length sits at offset 16, after two 8-byte fields, in the machine's own byte order.
  std::memcpy(record.data() + 16, &reclen, sizeof reclen);
  record[18] = 4;  // DT_DIR
  std::memcpy(record.data() + 19, name.data(), name.size());
  return record;
}

// Changes only the length the record claims; its real size stays, so the two can disagree.
std::string withReclen(std::string record, uint16_t reclen) {
  std::memcpy(record.data() + 16, &reclen, sizeof reclen);
  return record;
}

// Records each name before deciding how to go on, so the entry that stops or fails the walk is in
// `names` too. The 9 is a mere marker that must come through unchanged; nothing is opened under
// it.
struct Visit {
  std::vector<std::string> names;
  Result<Walk> operator()(int dirFd, std::string_view name) {
    EXPECT_EQ(dirFd, 9);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.back(), '\0');
    names.emplace_back(name.substr(0, name.size() - 1));
    // Names arrive with their NUL inside the view, hence length 5 for four letters.
    if (name == std::string_view("stop", 5)) return Walk::stop;
    if (name == std::string_view("fail", 5)) return Error("visitor failed");
    return Walk::proceed;
  }
};

TEST(DirectoryRecords, VisitsNamesAndSkipsDotNames) {
  std::string records = direntRecord(".") + direntRecord("..") + direntRecord("123") + direntRecord(".hidden") +
                        direntRecord("a-much-longer-entry-name") + direntRecord("7");
  Visit visit;
  Result<Walk> walked = walkDirectoryRecords(records, 9, visit);
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(*walked, Walk::proceed);
  EXPECT_EQ(visit.names, (std::vector<std::string>{"123", "a-much-longer-entry-name", "7"}));
}

// The empty name still makes a 24-byte record, which must be stepped over to reach "9".
TEST(DirectoryRecords, SkipsAnEmptyName) {
  Visit visit;
  Result<Walk> walked = walkDirectoryRecords(direntRecord("") + direntRecord("9"), 9, visit);
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(visit.names, (std::vector<std::string>{"9"}));
}

// A stop is a success whose value tells the caller to quit; a visitor's error comes back
// unchanged. In both cases "2" is not visited.
TEST(DirectoryRecords, EndsWhereTheVisitorSays) {
  Visit stopVisit;
  Result<Walk> stopped = walkDirectoryRecords(direntRecord("1") + direntRecord("stop") + direntRecord("2"), 9, stopVisit);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, Walk::stop);
  EXPECT_EQ(stopVisit.names, (std::vector<std::string>{"1", "stop"}));

  Visit failVisit;
  Result<Walk> failed = walkDirectoryRecords(direntRecord("fail") + direntRecord("2"), 9, failVisit);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "visitor failed");
  EXPECT_EQ(failVisit.names, (std::vector<std::string>{"fail"}));
}

TEST(DirectoryRecords, RefusesMalformedRecords) {
  const std::string good = direntRecord("1");
  struct Case {
    const char* what;
    std::string records;
  };
  // 19 + 4 + 1 is exactly 24, so there is no padding and byte 23 is the only NUL.
  std::string unterminated = direntRecord("abcd");  // 24 bytes, name fills 19..22
  unterminated[23] = 'x';
  // The least record is 20 bytes, the header plus a NUL. A length of 0 would never advance the
  // walk. The 19 is set on a 40-byte record, so it is refused for its value and not for lack of
  // data.
  const Case cases[] = {
      {"fewer than 20 bytes left", good + std::string(19, '\0')},
      {"record length below 20", withReclen(direntRecord("long-enough-name"), 19)},
      {"record length 0", good + withReclen(direntRecord("2"), 0)},
      {"record length past the read", good + direntRecord("2").substr(0, 20)},
      {"record length past the read by one", withReclen(good, static_cast<uint16_t>(good.size() + 1))},
      {"name without NUL", unterminated},
  };
  for (const auto& c : cases) {
    Visit visit;
    Result<Walk> walked = walkDirectoryRecords(c.records, 9, visit);
    ASSERT_FALSE(walked.ok()) << c.what;
    EXPECT_EQ(walked.error().text(), "invalid process identity") << c.what;
  }
}

}  // namespace
}  // namespace velnor
