// Reading nft's and ip's listings back: tables and their comments, and
// ip's JSON listings as the tests read them.
#include "apptraffic/capture/recovery_inventory.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// Five entries yield three tables, since the metainfo object and the numeric name drop out. Index
// 0 is then the ip table, 1 is "other" and 2 is the one written in capitals.
TEST(NftInventoryTest, FindsInetTablesAndPassesOverMalformedTableObjects) {
  auto tables = parseNftTables(
      R"({"nftables":[{"metainfo":{"version":"1.0.6"}},)"
      R"({"table":{"family":"ip","name":"velnor_app_7","handle":1}},)"
      R"({"table":{"family":"inet","name":7,"handle":2}},)"
      R"({"table":{"family":"inet","name":"other","handle":3,"comment":"c"}},)"
      R"({"TABLE":{"Family":"inet","NAME":"velnor_app_7","handle":4}}]})");
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->size(), 3u) << "the table with a numeric name is passed over";
  EXPECT_EQ((*tables)[1].comment, "c");
  EXPECT_FALSE((*tables)[2].comment.has_value());
  // Nothing but the entry with capital member names can satisfy this, because the first
  // velnor_app_7 is of family ip.
  EXPECT_TRUE(hasInetTable(*tables, "velnor_app_7")) << "member names match without regard to case";
  EXPECT_FALSE(hasInetTable(*tables, "velnor_app_8"));

  auto ipOnly = parseNftTables(R"({"nftables":[{"table":{"family":"ip","name":"velnor_app_7"}}]})");
  ASSERT_TRUE(ipOnly.has_value());
  EXPECT_FALSE(hasInetTable(*ipOnly, "velnor_app_7")) << "a table of family ip is not the capture table";
}

TEST(NftInventoryTest, RefusesListingsThatAreNotNftJson) {
  // Wrong shapes at each depth: no text, no object, no nftables member, a member that is no array,
  // an entry that is no object, trailing text, and nft's plain listing.
  for (const char* listing : {"", "[]", "{}", R"({"nftables":{}})", R"({"nftables":[1]})", R"({"nftables":[]} x)",
                              "table inet velnor_app_7 {"}) {
    EXPECT_FALSE(parseNftTables(listing).has_value()) << listing;
  }
  // An empty array is a readable listing of no tables, which callers must be able to tell from an
  // unreadable one.
  EXPECT_TRUE(parseNftTables(R"({"nftables":[]})").has_value());
}

// A comment counts when it starts its line, at table or chain depth. One that ends a rule is
// passed over, and so is an empty one, so a later chain comment is then the one found. Two that
// count, or one with odd quoting, are ambiguous.
TEST(TableCommentTest, ReadsTheOneQuotedCommentOfATextListing) {
  const std::string another = "capture table belongs to another owner";
  const std::string ambiguous = "ambiguous capture ownership comment";
  struct Case {
    std::string listing;
    std::string comment;  // or the error text
  } cases[] = {
      {"table inet t {\n\tcomment \"velnor-app-traffic-v1:1\"\n}\n", "velnor-app-traffic-v1:1"},
      {"table inet t {\n  comment \"abc\";\n}\n", "abc"},
      {"table inet t {\n}\n", another},
      {"table inet t {\n\tcomment \"\"\n}\n", another},
      {"table inet t {\n\tcomment \"\"\n\tchain c {\n\t\tcomment \"later\"\n\t}\n}\n", "later"},
      {"table inet t {\n\tcomment \"first\"\n\tchain c {\n\t\tcomment \"second\"\n\t}\n}\n", ambiguous},
      {"table inet t {\n\tcomment \"x\\y\"\n}\n", ambiguous},
      {"table inet t {\n\tcomment \"x\"y\"\n}\n", ambiguous},
      {"table inet t {\n\tcomment unquoted\n}\n", ambiguous},
      {"table inet t {\n\tcomment \"\n}\n", ambiguous},
      {"table inet t {\n\tip daddr 1.2.3.4 accept comment \"rule\"\n\tcomment \"owner\"\n}\n", "owner"},
      {"table inet t {\n\tcomments \"no\"\n}\n", another},
  };
  for (const auto& c : cases) {
    auto comment = commentFromListing(c.listing);
    // Success and failure share one expected column, so a listing that is wrongly accepted shows
    // its comment against the error text.
    EXPECT_EQ(comment.ok() ? *comment : comment.error().text(), c.comment) << c.listing;
  }
}

TEST(IpListingTest, ReadsOnlyAnArrayOfObjects) {
  struct Case {
    std::string listing;
    // No value means the listing is refused, while 0 means it was read and holds nothing, as for
    // "[]".
    std::optional<size_t> objects;
  } cases[] = {
      {R"([{"priority":1,"fwmark":"0x5a000002/0xffffffff","table":"10001"}])", 1},
      {R"([{"type":"local","dst":"default","dev":"lo","table":10001},{"dst":"default"}])", 2},
      {"[]", 0},
      {"", std::nullopt},
      {R"({"table":"10001"})", std::nullopt},
      {R"(["10001"])", std::nullopt},
      {R"([] [])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto objects = parseIpListing(c.listing);
    // The count is wrapped in an optional because a plain size and nullopt have no common type for
    // the conditional.
    EXPECT_EQ(objects ? std::optional<size_t>(objects->size()) : std::nullopt, c.objects) << c.listing;
  }
}

}  // namespace
}  // namespace velnor
