/*
 * Exercises the routing snapshot from JSON text to the chosen route: decoding, validation,
 * copying, printing, path cleaning and matching. Most decoding and validation cases start from one
 * valid JSON snapshot, change it and compare the error text, where an empty text means accepted.
 * The matching cases fill Snapshot records directly and skip validation, so they can hold
 * combinations that decoding would refuse. Ranking cases run both with and without a prebuilt
 * index and must give the same route.
 */
#include "apptraffic/routing/config.h"
#include "apptraffic/base/path_clean.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>

namespace velnor {
namespace {

using test::hex64;

const std::string kRevision = hex64(0xabc);
// Must differ from the user name of each rule built below, since a rule that reuses the default
// user is refused.
const std::string kDefaultUser = hex64(0xd1);
const std::string kDefaultPassword = hex64(0xd2);

// An empty kind leaves the match_kind key out altogether, which schema 1 needs and schema 2
// refuses.
Json application(const std::string& path, const std::string& kind = "executable") {
  Json a = {{"platform", "linux"}, {"path", path}, {"name", "Tool"}};
  if (!kind.empty()) a["match_kind"] = kind;
  return a;
}

// n makes the id, user name and password distinct, so rules with different n pass the uniqueness
// checks. The user names start at 0x1000 and the passwords at 0x2000; with n up to 256, the most
// used here, the two ranges do not meet.
Json rule(unsigned n, Json applications, const std::string& action = "node") {
  return {{"id", "rule-" + std::to_string(n)},   {"enabled", true},
          {"applications", std::move(applications)}, {"action", action},
          {"username", hex64(0x1000 + n)},        {"password", hex64(0x2000 + n)}};
}

// A valid schema 2 snapshot with two rules.
Json baseSnapshot() {
  // Two rules are needed so that a case can make one repeat the id, user name or path of the
  // other. The cases address them by position: rules[0] is curl and rules[1] is tool.
  return {{"schema_version", 2},
          {"revision", kRevision},
          {"host", "127.0.0.1"},
          {"port", 10808},
          {"default_username", kDefaultUser},
          {"default_password", kDefaultPassword},
          {"fallback_action", "global"},
          {"rules", Json::array({rule(0, Json::array({application("/usr/bin/curl")})),
                                 rule(1, Json::array({application("/opt/app/bin/tool")}), "direct")})}};
}

// Goes through JSON text, so each case passes the decoder as well as the validator.
Result<Snapshot> decode(const Json& j) { return DecodeSnapshot(j.dump()); }

// Returns an empty string for an accepted snapshot, so tables can hold the expected result in a
// single field.
std::string errorOf(const Json& j) {
  auto r = decode(j);
  return r.ok() ? "" : r.error().text();
}

TEST(SnapshotValidation, AcceptsAWellFormedSnapshotAndRoundTripsItsJson) {
  Json j = baseSnapshot();
  // The base snapshot lacks these two optional fields; they are added so that the round trip
  // covers them too.
  j["rules"][0]["node_tag"] = "hk-1";
  j["rules"][0]["applications"][0]["bundle_id"] = "org.example.Curl";
  auto r = decode(j);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->toJson(), j);
  ASSERT_NE(r->index, nullptr);
  // Decoding also builds the index. Both base rules name one executable each, which gives two
  // exact entries.
  EXPECT_EQ(r->index->exact.size(), 2u);
}

// Rows with two faults pin down which one is reported: the envelope before the fallback, and
// within a rule the id before the action, the action before the path, and the path before the
// kind. User names must be unique and differ from the default, while passwords may repeat.
// Disabled rules are held to the same checks as enabled ones.
TEST(SnapshotValidation, RefusesEachFieldWithItsText) {
  const std::string envelope = "应用分流配置版本、核心地址或认证信息无效";
  const std::string fallback = "不支持的兜底策略";
  const std::string ruleText = "应用规则标识、应用列表或认证信息无效";
  const std::string action = "不支持的应用规则动作";
  // Also the answer to a wrong platform and a bad application name, not only to a bad path.
  const std::string path = "请选择规范化的 Linux 可执行文件完整路径";
  const std::string kind = "不支持的路径匹配类型";
  struct Case {
    std::string name;
    // Edits a fresh copy of the base snapshot in place, so rows do not affect each other and their
    // order does not matter.
    std::function<void(Json&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"schema 0", [](Json& j) { j["schema_version"] = 0; }, envelope},
      {"schema 3", [](Json& j) { j["schema_version"] = 3; }, envelope},
      {"schema absent", [](Json& j) { j.erase("schema_version"); }, envelope},
      {"short revision", [](Json& j) { j["revision"] = kRevision.substr(1); }, envelope},
      {"uppercase revision", [](Json& j) { j["revision"] = std::string(64, 'A'); }, envelope},
      {"non-hex revision", [](Json& j) { j["revision"] = std::string(64, 'g'); }, envelope},
      {"bad default user", [](Json& j) { j["default_username"] = "user"; }, envelope},
      {"bad default password", [](Json& j) { j["default_password"] = kDefaultPassword + "0"; }, envelope},
      {"host name", [](Json& j) { j["host"] = "localhost"; }, envelope},
      {"host IPv6 loopback", [](Json& j) { j["host"] = "::1"; }, envelope},
      {"host with space", [](Json& j) { j["host"] = "127.0.0.1 "; }, envelope},
      {"port 0", [](Json& j) { j["port"] = 0; }, envelope},
      {"envelope before fallback", [](Json& j) { j["port"] = 0; j["fallback_action"] = "nope"; }, envelope},
      {"schema 1 with fallback", [](Json& j) { j["schema_version"] = 1; }, fallback},
      {"schema 1 without fallback and kinds",
       [](Json& j) {
         // Schema 1 is accepted only with both the fallback and the match kinds gone. Neighbouring
         // rows leave one of them in and expect the fallback text or the kind text.
         j["schema_version"] = 1;
         j.erase("fallback_action");
         for (auto& r : j["rules"]) r["applications"][0].erase("match_kind");
       },
       ""},
      {"schema 2 without fallback", [](Json& j) { j.erase("fallback_action"); }, fallback},
      {"schema 2 fallback direct", [](Json& j) { j["fallback_action"] = "direct"; }, fallback},
      {"schema 2 fallback bypass", [](Json& j) { j["fallback_action"] = "bypass"; }, ""},
      {"schema 2 fallback block", [](Json& j) { j["fallback_action"] = "block"; }, ""},
      {"schema 2 fallback current", [](Json& j) { j["fallback_action"] = "current"; }, ""},
      {"empty rule id", [](Json& j) { j["rules"][0]["id"] = ""; }, ruleText},
      {"rule id with newline", [](Json& j) { j["rules"][0]["id"] = "a\nb"; }, ruleText},
      {"rule id with DEL", [](Json& j) { j["rules"][0]["id"] = "a\x7f"; }, ruleText},
      {"rule id in Chinese", [](Json& j) { j["rules"][0]["id"] = "浏览器"; }, ""},
      {"repeated rule id", [](Json& j) { j["rules"][1]["id"] = "rule-0"; }, ruleText},
      {"bad rule user", [](Json& j) { j["rules"][0]["username"] = std::string(64, 'G'); }, ruleText},
      {"bad rule password", [](Json& j) { j["rules"][1]["password"] = ""; }, ruleText},
      {"rule user is the default", [](Json& j) { j["rules"][1]["username"] = kDefaultUser; }, ruleText},
      {"rule user repeated", [](Json& j) { j["rules"][1]["username"] = j["rules"][0]["username"]; }, ruleText},
      {"rule password repeated", [](Json& j) { j["rules"][1]["password"] = j["rules"][0]["password"]; }, ""},
      {"no applications", [](Json& j) { j["rules"][0]["applications"] = Json::array(); }, ruleText},
      {"applications absent", [](Json& j) { j["rules"][0].erase("applications"); }, ruleText},
      {"unknown action", [](Json& j) { j["rules"][0]["action"] = "proxy"; }, action},
      {"empty action", [](Json& j) { j["rules"][0]["action"] = ""; }, action},
      {"action block", [](Json& j) { j["rules"][0]["action"] = "block"; }, ""},
      {"action current", [](Json& j) { j["rules"][0]["action"] = "current"; }, ""},
      {"bad id before bad action", [](Json& j) { j["rules"][0]["id"] = ""; j["rules"][0]["action"] = "x"; }, ruleText},
      {"bad action before bad path",
       [](Json& j) {
         j["rules"][0]["action"] = "x";
         // Without the bad action this path alone would give the path text, so the expected text
         // proves the order.
         j["rules"][0]["applications"][0]["path"] = "relative";
       },
       action},
      {"platform windows", [](Json& j) { j["rules"][0]["applications"][0]["platform"] = "windows"; }, path},
      {"empty name", [](Json& j) { j["rules"][0]["applications"][0]["name"] = ""; }, path},
      {"name with tab", [](Json& j) { j["rules"][0]["applications"][0]["name"] = "a\tb"; }, path},
      {"empty path", [](Json& j) { j["rules"][0]["applications"][0]["path"] = ""; }, path},
      {"relative path", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "usr/bin/curl"; }, path},
      {"trailing slash", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/usr/bin/"; }, path},
      {"doubled slash", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/usr//bin/curl"; }, path},
      {"dot-dot element", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/usr/lib/../bin/curl"; }, path},
      {"dot element", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/usr/./bin/curl"; }, path},
      {"path with NUL", [](Json& j) { j["rules"][0]["applications"][0]["path"] = std::string("/usr/bin/a\0b", 12); },
       path},
      {"path with newline", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/usr/bin/a\nb"; }, path},
      {"path with dots in a name", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/usr/bin/..a"; }, ""},
      {"schema 2 empty kind", [](Json& j) { j["rules"][0]["applications"][0].erase("match_kind"); }, kind},
      {"schema 2 unknown kind", [](Json& j) { j["rules"][0]["applications"][0]["match_kind"] = "folder"; }, kind},
      {"schema 1 with a kind",
       [](Json& j) {
         j["schema_version"] = 1;
         // The fallback is removed to get past its check; the match kinds stay in and are what is
         // refused.
         j.erase("fallback_action");
       },
       kind},
      {"bad path before bad kind",
       [](Json& j) {
         j["rules"][0]["applications"][0]["path"] = "/a/";
         j["rules"][0]["applications"][0]["match_kind"] = "x";
       },
       path},
      {"disabled rule with a bad path",
       [](Json& j) {
         // Turning the rule off must not hide its bad path.
         j["rules"][1]["enabled"] = false;
         j["rules"][1]["applications"][0]["path"] = "relative";
       },
       path},
      {"disabled rule reusing the default user",
       [](Json& j) {
         j["rules"][1]["enabled"] = false;
         j["rules"][1]["username"] = kDefaultUser;
       },
       ruleText},
      {"same path in two rules", [](Json& j) { j["rules"][1]["applications"][0]["path"] = "/usr/bin/curl"; }, ""},
      {"executable kind need not exist", [](Json& j) { j["rules"][0]["applications"][0]["path"] = "/no/such/x"; },
       ""},
      {"node tag and bundle id are not examined",
       [](Json& j) {
         // Control characters are refused in ids, names and paths, yet pass in these two fields.
         j["rules"][0]["node_tag"] = "\n";
         j["rules"][0]["applications"][0]["bundle_id"] = "\x01";
       },
       ""},
      {"node protection is not examined",
       [](Json& j) { j["node_protection"] = {{"runtime_id", "x"}, {"sequence", 0}}; }, ""},
  };
  for (const auto& c : cases) {
    Json j = baseSnapshot();
    c.change(j);
    // c.error is empty for accepted rows, which matches what errorOf returns on success.
    EXPECT_EQ(errorOf(j), c.error) << c.name;
  }
}

// Each row is tried at its limit and one above it, so a comparison that is off by one fails on one
// side or the other. Too many rules is an envelope error, while too many applications is an error
// of the rule.
TEST(SnapshotValidation, AcceptsEachLimitAndRefusesOneMore) {
  const std::string ruleText = "应用规则标识、应用列表或认证信息无效";
  const std::string path = "请选择规范化的 Linux 可执行文件完整路径";
  // Returns a change bound to n, so the same builder serves both sides of the limit.
  auto rules = [](size_t n) {
    return [n](Json& j) {
      Json list = Json::array();
      // Each rule gets its own number and path; with repeated ids or users, 256 rules would fail
      // for a reason other than their count.
      for (unsigned i = 0; i < n; ++i) list.push_back(rule(i, Json::array({application("/bin/a" + std::to_string(i))})));
      j["rules"] = list;
    };
  };
  auto applications = [](size_t n) {
    return [n](Json& j) {
      Json list = Json::array();
      for (size_t i = 0; i < n; ++i) list.push_back(application("/bin/a" + std::to_string(i)));
      j["rules"][0]["applications"] = list;
    };
  };
  auto ruleId = [](size_t n) { return [n](Json& j) { j["rules"][0]["id"] = std::string(n, 'r'); }; };
  // Single-byte characters, so n is the length in bytes as well as in characters.
  auto name = [](size_t n) { return [n](Json& j) { j["rules"][0]["applications"][0]["name"] = std::string(n, 'n'); }; };
  // "/" followed by n-1 bytes: a clean absolute path of n bytes.
  auto pathOf = [](size_t n) {
    return [n](Json& j) { j["rules"][0]["applications"][0]["path"] = "/" + std::string(n - 1, 'p'); };
  };
  struct Case {
    std::string name;
    std::function<void(Json&)> atLimit;
    std::function<void(Json&)> aboveLimit;
    std::string error;
  } cases[] = {
      {"rules", rules(256), rules(257), "应用分流配置版本、核心地址或认证信息无效"},
      {"applications", applications(64), applications(65), ruleText},
      {"rule id bytes", ruleId(128), ruleId(129), ruleText},
      {"name bytes", name(512), name(513), path},
      {"path bytes", pathOf(4096), pathOf(4097), path},
  };
  for (const auto& c : cases) {
    Json at = baseSnapshot();
    c.atLimit(at);
    // Checked first, to show that the refusal below comes from the one extra item and not from the
    // way the snapshot was built.
    EXPECT_EQ(errorOf(at), "") << c.name;
    Json above = baseSnapshot();
    c.aboveLimit(above);
    EXPECT_EQ(errorOf(above), c.error) << c.name;
  }
}

TEST(SnapshotValidation, CountsMultibyteTextInBytes) {
  // 170 three-byte characters are 510 bytes; 171 are 513.
  std::string han;
  // The limit for a name is 512 bytes, which falls between the two sizes. A count by characters
  // would accept both 170 and 171.
  for (int i = 0; i < 170; ++i) han += "应";
  Json j = baseSnapshot();
  j["rules"][0]["applications"][0]["name"] = han;
  EXPECT_EQ(errorOf(j), "");
  j["rules"][0]["applications"][0]["name"] = han + "应";
  EXPECT_EQ(errorOf(j), "请选择规范化的 Linux 可执行文件完整路径");
}

// Only bytes in the control range are refused, whatever encoding the rest is in. 0x80 and 0x9f are
// accepted in a path, although they are control codes when read as Latin-1 characters; 0x1f lies
// below 0x20 and is refused.
TEST(SnapshotValidation, TakesBytesThatAreNotUtf8AsOrdinaryCharacters) {
  // JSON text cannot carry such bytes, but a record built in memory can.
  auto r = decode(baseSnapshot());
  ASSERT_TRUE(r.ok());
  Snapshot s = *r;
  // Neither of these bytes can occur in valid UTF-8.
  s.rules[0].id = "\xff\xfe";
  s.rules[0].applications[0].path = "/opt/\x80\x9f";
  EXPECT_TRUE(Validate(&s).ok());
  s.rules[0].applications[0].path = "/opt/\x80\x1f";
  EXPECT_FALSE(Validate(&s).ok());
}

// A null pointer is reported as an ordinary error, with the same text as a bad envelope.
TEST(SnapshotValidation, RefusesAMissingSnapshot) {
  auto r = Validate(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "应用分流配置版本、核心地址或认证信息无效");
}

// Covers what is refused before the field rules apply: the size of the text, extra content after
// the value, and the shape of the JSON. Port 65536 does not fit 16 bits and is malformed here,
// while port 0 decodes and is only refused by validation with the envelope text.
TEST(SnapshotDecoding, RefusesMalformedInputWithTheControlTexts) {
  const std::string malformed = "控制消息格式无效";
  // Returns the changed snapshot as text, because these cases call DecodeSnapshot directly.
  auto with = [](std::function<void(Json&)> change) {
    Json j = baseSnapshot();
    change(j);
    return j.dump();
  };
  struct Case {
    std::string name;
    // The oversized row appends kMaxControlBody spaces to a valid snapshot, so it exceeds the
    // limit whatever the base size is. White space after the value is otherwise accepted, which
    // leaves the size as the only reason to refuse it.
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "控制消息大小无效"},
      {"too large", baseSnapshot().dump() + std::string(kMaxControlBody, ' '), "控制消息大小无效"},
      {"white space after", baseSnapshot().dump() + " \n", ""},
      {"second value", baseSnapshot().dump() + "{}", "控制消息包含多余内容"},
      {"garbage after", baseSnapshot().dump() + "x", "控制消息包含多余内容"},
      {"cut short", baseSnapshot().dump().substr(0, 40), malformed},
      {"not an object", "[1]", malformed},
      {"unknown top key", with([](Json& j) { j["extra"] = 1; }), malformed},
      {"unknown rule key", with([](Json& j) { j["rules"][0]["priority"] = 1; }), malformed},
      {"unknown application key", with([](Json& j) { j["rules"][0]["applications"][0]["icon"] = "x"; }), malformed},
      {"unknown node protection key", with([](Json& j) { j["node_protection"] = {{"nodes", Json::array()}, {"x", 1}}; }),
       malformed},
      {"port as text", with([](Json& j) { j["port"] = "10808"; }), malformed},
      {"port above 16 bits", with([](Json& j) { j["port"] = 65536; }), malformed},
      {"negative port", with([](Json& j) { j["port"] = -1; }), malformed},
      {"enabled as text", with([](Json& j) { j["rules"][0]["enabled"] = "true"; }), malformed},
      {"rules as object", with([](Json& j) { j["rules"] = Json::object(); }), malformed},
      {"rule as text", with([](Json& j) { j["rules"][0] = "rule"; }), malformed},
      {"user name as number", with([](Json& j) { j["default_username"] = 1; }), malformed},
      {"schema as fraction", with([](Json& j) { j["schema_version"] = 2.5; }), malformed},
      {"node protection null", with([](Json& j) { j["node_protection"] = nullptr; }), ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeSnapshot(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.name;
  }
}

// Decoding does not judge the node protection, so it has to hand the block on unchanged. The
// nested node and endpoint are there to show that the inner levels survive as well.
TEST(SnapshotDecoding, KeepsNodeProtectionForPrepare) {
  Json j = baseSnapshot();
  Json protection = {{"runtime_id", std::string(32, 'a')},
                     {"revision", kRevision},
                     {"sequence", 7},
                     {"nodes", Json::array({{{"node_id", hex64(9)},
                                             {"endpoints", Json::array({{{"ip", "203.0.113.7"},
                                                                         {"port", 443},
                                                                         {"protocol", "tcp"}}})}}})}};
  j["node_protection"] = protection;
  auto r = decode(j);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->nodeProtection.has_value());
  EXPECT_EQ(r->nodeProtection->sequence, 7u);
  EXPECT_EQ(r->nodeProtection->toJson(), protection);
  // The whole snapshot must write the block back too, not just the nested record on its own.
  EXPECT_EQ(r->toJson(), j);
}

// --- Redacted text forms ------------------------------------------------

TEST(RedactedText, RecordsWithCredentialsOnlyEverPrintTheirFixedText) {
  auto r = decode(baseSnapshot());
  ASSERT_TRUE(r.ok());
  const Snapshot& s = *r;
  // One route comes from a rule and one from the fallback, so both the rule's and the default
  // credentials are put to the test.
  Route route = Match(s, "/usr/bin/curl");
  Route fallback = Match(s, "/bin/sh");

  // Uses operator<< of the record, the path a log line would take; redactedText and PrintToString
  // are checked separately below.
  auto streamed = [](const auto& record) {
    std::ostringstream out;
    out << record;
    return out.str();
  };
  EXPECT_EQ(streamed(s), "应用分流快照 [认证信息已隐藏]");
  EXPECT_EQ(streamed(s.rules[0]), "应用分流规则 [认证信息已隐藏]");
  EXPECT_EQ(streamed(route), "应用分流路由 [认证信息已隐藏]");
  EXPECT_EQ(streamed(s.defaultPassword), "[认证信息已隐藏]");
  EXPECT_EQ(redactedText(s), "应用分流快照 [认证信息已隐藏]");
  EXPECT_EQ(redactedText(s.rules[1]), "应用分流规则 [认证信息已隐藏]");
  EXPECT_EQ(redactedText(fallback), "应用分流路由 [认证信息已隐藏]");

  // What a failing test assertion would print.
  std::vector<std::string> printed = {
      testing::PrintToString(s),         testing::PrintToString(s.rules),
      testing::PrintToString(route),     testing::PrintToString(fallback),
      testing::PrintToString(s.defaultUsername), testing::PrintToString(route.password),
  };
  // The rule credentials are read back from the decoded records, so the search looks for the
  // values those records really hold.
  std::vector<std::string> secrets = {kDefaultUser, kDefaultPassword};
  for (const auto& rule : s.rules) {
    secrets.push_back(rule.username.reveal());
    secrets.push_back(rule.password.reveal());
  }
  for (const auto& text : printed) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      // Nor a recognisable part of one.
      EXPECT_EQ(text.find(secret.substr(40)), std::string::npos) << text;
    }
  }
}

// The credential itself causes this error: rule 1 reuses the default user name. That is where a
// message quoting the offending value would give it away.
TEST(RedactedText, ValidationErrorsNeverCarryCredentials) {
  Json j = baseSnapshot();
  j["rules"][1]["username"] = kDefaultUser;
  auto r = decode(j);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find(kDefaultUser), std::string::npos);
}

// --- Deep copy ------------------------------------------------------------

TEST(SnapshotCopy, IsIndependentAndSharesTheIndex) {
  Json j = baseSnapshot();
  // Added so that the optional nested record is part of the copy and its independence can be
  // checked below.
  j["node_protection"] = {{"runtime_id", std::string(32, 'b')}, {"revision", kRevision}, {"sequence", 1}};
  auto original = decode(j);
  ASSERT_TRUE(original.ok());
  auto copy = copySnapshot(*original);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->toJson(), original->toJson());
  // Compares pointers: the copy must share the index object, not build an equal one.
  EXPECT_EQ(copy->index, original->index);
  EXPECT_EQ(Match(*copy, "/opt/app/bin/tool"), Match(*original, "/opt/app/bin/tool"));

  // Changes a path inside the nested lists and a value inside the optional record; a shallow copy
  // of either would show up in the original. The shared index is not rebuilt by this, so the copy
  // is not matched again afterwards.
  copy->rules[0].applications[0].path = "/changed";
  copy->nodeProtection->sequence = 2;
  EXPECT_EQ(original->rules[0].applications[0].path, "/usr/bin/curl");
  EXPECT_EQ(original->nodeProtection->sequence, 1u);
}

// --- Paths -------------------------------------------------------------------

TEST(CleanPath, CleansLexically) {
  // The cleaning works on text alone. Above the root ".." disappears, so "/../a" becomes "/a",
  // while a relative path keeps what it cannot resolve: in "a/../.." the first ".." cancels a and
  // the second stays. For "/a/b/..//" the ".." removes b and the trailing slashes go, leaving
  // "/a". An empty path becomes ".".
  std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"//", "/"},         {"/usr/bin/", "/usr/bin"}, {"/usr//bin", "/usr/bin"},
      {"/usr/./bin", "/usr/bin"}, {"/usr/../bin", "/bin"}, {"/..", "/"},       {"/../a", "/a"},
      {"", "."},            {"a/../..", ".."},   {"a/./b/", "a/b"},         {"/a/b/..//", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// --- Matching -------------------------------------------------------------

struct RuleSpec {
  std::vector<std::pair<std::string, std::string>> apps;  // path, match kind
  // The defaults let most table rows list nothing but their applications.
  bool enabled = true;
  std::string action = "node";
};

// Builds the record without decoding or validating it, and leaves the index unset. That permits an
// empty match kind, which schema 2 validation would refuse.
Snapshot snapshotOf(const std::vector<RuleSpec>& specs, const std::string& fallback = "") {
  Snapshot s;
  s.schemaVersion = 2;
  s.revision = kRevision;
  s.host = "127.0.0.1";
  s.port = 1080;
  s.defaultUsername = Secret(kDefaultUser);
  s.defaultPassword = Secret(kDefaultPassword);
  s.fallbackAction = fallback;
  for (unsigned i = 0; i < specs.size(); ++i) {
    Rule r;
    // The id carries the rule's position, so an expected "r1" in a table means the second rule
    // won.
    r.id = "r" + std::to_string(i);
    r.enabled = specs[i].enabled;
    r.action = specs[i].action;
    // Must stay at 0x1000 and 0x2000 plus the position; the credential test below spells out these
    // values for r0.
    r.username = Secret(hex64(0x1000 + i));
    r.password = Secret(hex64(0x2000 + i));
    for (const auto& [path, kind] : specs[i].apps) r.applications.push_back({"linux", path, "App", "", kind});
    s.rules.push_back(r);
  }
  return s;
}

const std::string kDir = "directory";
const std::string kExe = "executable";

// The first enabled rule that matches wins, whether it is exact or a directory, deep or shallow:
// with /usr before /usr/bin, /usr/bin/env goes to r0. Directory rules are compared with the
// cleaned parent and the directories above it, so "/opt//app/./bin/tool" has the parent
// /opt/app/bin and falls under /opt/app. Exact rules compare the path as spelled, so
// "/opt//app/tool" does not match "/opt/app/tool".
TEST(Match, RanksExactAndDirectoryRulesOnlyByPosition) {
  struct Case {
    std::string name;
    std::vector<RuleSpec> rules;
    std::string executable;
    std::string ruleId;
  } cases[] = {
      {"earlier directory beats later exact", {{{{"/opt/app", kDir}}}, {{{"/opt/app/bin/tool", kExe}}}},
       "/opt/app/bin/tool", "r0"},
      {"earlier exact beats later directory", {{{{"/opt/app/bin/tool", kExe}}}, {{{"/opt", kDir}}}},
       "/opt/app/bin/tool", "r0"},
      {"later directory takes the rest", {{{{"/opt/app/bin/tool", kExe}}}, {{{"/opt", kDir}}}}, "/opt/other/bin/x",
       "r1"},
      {"shallower earlier beats deeper later", {{{{"/usr", kDir}}}, {{{"/usr/bin", kDir}}}}, "/usr/bin/env", "r0"},
      {"deeper earlier beats shallower later", {{{{"/usr/bin", kDir}}}, {{{"/usr", kDir}}}}, "/usr/bin/env", "r0"},
      {"deeper directory in the middle beats a later shallower one",
       {{{{"/srv", kDir}}}, {{{"/usr/bin", kDir}}}, {{{"/usr", kDir}}}}, "/usr/bin/env", "r1"},
      {"exact in the middle beats a later directory",
       {{{{"/srv", kDir}}}, {{{"/usr/bin/env", kExe}}}, {{{"/usr", kDir}}}}, "/usr/bin/env", "r1"},
      {"root directory matches everything", {{{{"/", kDir}}}}, "/usr/bin/env", "r0"},
      {"root directory matches a top-level file", {{{{"/", kDir}}}}, "/init", "r0"},
      {"root directory yields to an earlier rule", {{{{"/usr/bin/env", kExe}}}, {{{"/", kDir}}}}, "/usr/bin/env",
       "r0"},
      {"root directory ignores a relative path", {{{{"/", kDir}}}}, "usr/bin/env", "default"},
      {"empty path takes the fallback", {{{{"/", kDir}}}}, "", "default"},
      {"disabled rule never matches", {{{{"/usr/bin/env", kExe}}, false}, {{{"/usr/bin/env", kExe}}}},
       "/usr/bin/env", "r1"},
      {"disabled directory never matches", {{{{"/usr", kDir}}, false}, {{{"/usr/bin", kDir}}}}, "/usr/bin/env",
       "r1"},
      {"same exact path twice", {{{{"/usr/bin/env", kExe}}}, {{{"/usr/bin/env", kExe}}}}, "/usr/bin/env", "r0"},
      {"empty kind matches exactly", {{{{"/usr/bin/env", ""}}}}, "/usr/bin/env", "r0"},
      {"own path is never a directory", {{{{"/usr/bin/env", kDir}}}}, "/usr/bin/env", "default"},
      {"exact does not match a child", {{{{"/usr/bin", kExe}}}}, "/usr/bin/env", "default"},
      {"directory needs a whole element", {{{{"/usr/bi", kDir}}}}, "/usr/bin/env", "default"},
      {"path spelled another way does not match", {{{{"/opt/app", kDir}}}}, "/usr/lib/app/tool", "default"},
      {"unclean parent is cleaned", {{{{"/opt/app", kDir}}}}, "/opt//app/./bin/tool", "r0"},
      {"unclean path is not an exact match", {{{{"/opt/app/tool", kExe}}}}, "/opt//app/tool", "default"},
      {"parent of the root is the root", {{{{"/", kDir}}}}, "/", "r0"},
      {"trailing slash leaves the parent itself", {{{{"/usr/bin", kDir}}}}, "/usr/bin/", "r0"},
      {"doubled leading slash", {{{{"/", kDir}}}}, "//tool", "r0"},
      {"dot-dot in the parent is resolved lexically", {{{{"/opt/app", kDir}}}}, "/opt/app/x/../tool", "r0"},
      {"dot-dot above the rule's directory", {{{{"/opt/app", kDir}}}}, "/opt/app/../tool", "default"},
      {"exact match found in an unclean path's pass", {{{{"/srv", kDir}}}, {{{"/a/tool", kExe}}}}, "/a/tool", "r1"},
      {"second application of a rule", {{{{"/bin/a", kExe}, {"/srv", kDir}}}}, "/srv/x/y", "r0"},
  };
  for (const auto& c : cases) {
    Snapshot s = snapshotOf(c.rules);
    // Without an index Match builds a temporary one; both must agree.
    Route unindexed = Match(s, c.executable);
    // The index is built from the rules as they stand now, so it has to come after the last change
    // to s.rules.
    s.index = std::make_shared<const routingIndex>(buildRoutingIndex(s));
    Route indexed = Match(s, c.executable);
    EXPECT_EQ(indexed.ruleId, c.ruleId) << c.name;
    // Compares the whole route, so a difference in credentials or flags between the two ways shows
    // up even when the rule id agrees.
    EXPECT_EQ(indexed, unindexed) << c.name;
  }
}

// The expected routes list user name, password, rule id, action, blocked and bypass. An empty
// fallback is reported as "global". Only a fallback of "bypass" sets the bypass flag; a rule with
// the action "direct" leaves it false. "block" sets the blocked flag from either source, and the
// credentials are filled in even then.
TEST(Match, CarriesTheRuleOrFallbackCredentialsAndFlags) {
  struct Case {
    std::string fallback;
    std::string ruleAction;
    std::string executable;
    Route expected;
  } cases[] = {
      {"", "node", "/usr/bin/x", {Secret(kDefaultUser), Secret(kDefaultPassword), "default", "global", false, false}},
      {"global", "node", "/usr/bin/x", {Secret(kDefaultUser), Secret(kDefaultPassword), "default", "global", false, false}},
      {"current", "node", "/usr/bin/x",
       {Secret(kDefaultUser), Secret(kDefaultPassword), "default", "current", false, false}},
      {"bypass", "node", "/usr/bin/x", {Secret(kDefaultUser), Secret(kDefaultPassword), "default", "bypass", false, true}},
      {"block", "node", "/usr/bin/x", {Secret(kDefaultUser), Secret(kDefaultPassword), "default", "block", true, false}},
      {"bypass", "node", "/opt/a/x", {Secret(hex64(0x1000)), Secret(hex64(0x2000)), "r0", "node", false, false}},
      {"bypass", "direct", "/opt/a/x", {Secret(hex64(0x1000)), Secret(hex64(0x2000)), "r0", "direct", false, false}},
      {"block", "current", "/opt/a/x", {Secret(hex64(0x1000)), Secret(hex64(0x2000)), "r0", "current", false, false}},
      {"global", "block", "/opt/a/x", {Secret(hex64(0x1000)), Secret(hex64(0x2000)), "r0", "block", true, false}},
  };
  for (const auto& c : cases) {
    // There is a single rule for /opt/a, so /opt/a/x takes the rule and /usr/bin/x takes the
    // fallback.
    Snapshot s = snapshotOf({{{{"/opt/a", kDir}}, true, c.ruleAction}}, c.fallback);
    Route r = Match(s, c.executable);
    EXPECT_EQ(r, c.expected) << c.fallback << " " << c.ruleAction << " " << c.executable;
    // Compares the user names as plain text as well, so this check does not depend on how Route or
    // Secret define equality.
    EXPECT_EQ(r.username.reveal(), c.expected.username.reveal());
  }
}

// The matching tests compare whole routes, which proves nothing about a field that the comparison
// leaves out. Each change here touches one field and must make the routes unequal. A field added
// to Route needs its own entry in the list.
TEST(Match, RoutesDifferOnAnyField) {
  Route base{Secret(kDefaultUser), Secret(kDefaultPassword), "default", "global", false, false};
  std::vector<std::function<void(Route&)>> changes = {
      [](Route& r) { r.username = Secret(hex64(1)); }, [](Route& r) { r.password = Secret(hex64(1)); },
      [](Route& r) { r.ruleId = "r0"; },               [](Route& r) { r.action = "current"; },
      [](Route& r) { r.blocked = true; },              [](Route& r) { r.bypass = true; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Starts from base each time, so the routes differ in exactly one field.
    Route other = base;
    changes[i](other);
    // i is the position in the list of changes and tells which field went unnoticed.
    EXPECT_NE(other, base) << i;
  }
}

}  // namespace
}  // namespace velnor
