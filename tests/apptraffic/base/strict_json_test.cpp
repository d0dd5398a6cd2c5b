/*
 * Decodes a table of texts strictly and compares each outcome, accepted or a given error text. The
 * input must be a single value within the size limit, and the target type's fromJson then decides
 * whether keys and types fit. Separate tests pin the exact limit and 64-bit precision.
 */
#include "apptraffic/base/strict_json.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

struct Pair {
  std::string name;
  int64_t count = 0;
  // A missing or null field is accepted, a wrong type is refused, and onlyKeys turns away other
  // names such as "extra".
  static bool fromJson(const Json& j, Pair& out) {
    return json_field::onlyKeys(j, {"name", "count"}) && json_field::read(j, "name", out.name) &&
           json_field::read(j, "count", out.count);
  }
};

TEST(StrictJson, ClassifiesInputByText) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"name":"a","count":2})", ""},
      {"{\"name\":\"a\"} \n\t ", ""},
      {R"({})", ""},
      {R"({"name":null})", ""},
      {"", "控制消息大小无效"},
      {R"({"name":"a"} {"name":"b"})", "控制消息包含多余内容"},
      {R"({"name":"a"}x)", "控制消息包含多余内容"},
      {R"({"name":"a"}})", "控制消息包含多余内容"},
      {R"({"name":"a")", "控制消息格式无效"},
      {R"({"name":tru})", "控制消息格式无效"},
      {R"({"name":"a","extra":1})", "控制消息格式无效"},
      {R"({"name":1})", "控制消息格式无效"},
      {R"({"count":1.5})", "控制消息格式无效"},
      {R"({"count":"1"})", "控制消息格式无效"},
      {R"({"count":99999999999999999999})", "控制消息格式无效"},
      {R"(["name"])", "控制消息格式无效"},
      {R"({"name":"a\"}"} )", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeStrict<Pair>(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << (r.ok() ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().text(), c.error) << c.input;
    }
  }
}

TEST(StrictJson, RefusesBodiesAboveTheFrameLimit) {
  // Two braces and kMaxControlBody - 2 spaces make exactly the limit, so one more space exceeds
  // it.
  std::string body = "{}" + std::string(kMaxControlBody - 2, ' ');
  EXPECT_TRUE(parseStrict(body).ok());
  body.push_back(' ');
  EXPECT_EQ(parseStrict(body).error().text(), "控制消息大小无效");
}

TEST(StrictJson, KeepsIntegersExact) {
  // This is 2^63 - 1; a detour through double would round it to 2^63.
  auto r = decodeStrict<Pair>(R"({"count":9223372036854775807})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->count, INT64_MAX);
}

}  // namespace
}  // namespace velnor
