// Route netlink requests as bytes: the header, the fixed body and aligned
// attributes, compared against the kernel's layout written out by hand;
// attributes and the kernel's answers read back from messages.
#include "apptraffic/base/rtnetlink_linux.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velnor {
namespace {

NetlinkMessage captureRuleMessage() {
  fib_rule_hdr rule{};
  rule.family = 2;
  rule.action = FR_ACT_TO_TBL;
  NetlinkMessage message(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, rule);
  message.addU32(FRA_PRIORITY, 1);
  message.add(RTA_UNSPEC, "abc", 3);  // padded to four bytes
  message.addU32(FRA_TABLE, 23456);
  return message;
}

TEST(NetlinkMessageTest, LaysOutHeaderBodyAndPaddedAttributes) {
  NetlinkMessage message = captureRuleMessage();
  message.addFlags(NLM_F_ACK);
  auto bytes = message.bytes(7);
  const std::vector<uint8_t> expected = {
      0x34, 0, 0, 0, 0x20, 0, 0x05, 0x06, 7, 0, 0, 0, 0, 0, 0, 0,  // length 52, RTM_NEWRULE, flags, seq 7
      2,    0, 0, 0, 0,    0, 0,    1,    0, 0, 0, 0,              // AF_INET, table 0, FR_ACT_TO_TBL
      8,    0, 6, 0, 1,    0, 0,    0,                             // FRA_PRIORITY 1
      7,    0, 0, 0, 'a',  'b', 'c', 0,                            // three bytes and one of padding
      8,    0, 15, 0, 0xa0, 0x5b, 0, 0,                            // FRA_TABLE 23456
  };
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(message.flags(), NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
}

TEST(NetlinkMessageTest, ReadsAttributesBackAndStopsAtTheMessageLength) {
  NetlinkMessage message = captureRuleMessage();
  auto bytes = message.bytes(1);
  std::vector<uint32_t> aligned((bytes.size() + 3) / 4);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  auto* header = reinterpret_cast<nlmsghdr*>(aligned.data());

  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> seen;
  auto collect = [&](uint16_t type, std::span<const uint8_t> payload) {
    seen.emplace_back(type, std::vector<uint8_t>(payload.begin(), payload.end()));
  };
  forEachAttribute(*header, sizeof(fib_rule_hdr), collect);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(attributeU32(seen[0].second), 1u);
  EXPECT_EQ(seen[1].second, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(attributeU32(seen[1].second), std::nullopt) << "not four bytes";
  EXPECT_EQ(seen[2].first, FRA_TABLE);
  EXPECT_EQ(attributeU32(seen[2].second), 23456u);

  seen.clear();
  header->nlmsg_len = 16 + 12 + 8 + 4;  // the second attribute cut short
  forEachAttribute(*header, sizeof(fib_rule_hdr), collect);
  EXPECT_EQ(seen.size(), 1u);
  seen.clear();
  header->nlmsg_len = 16 + 8;  // shorter than its body
  forEachAttribute(*header, sizeof(fib_rule_hdr), collect);
  EXPECT_TRUE(seen.empty());
}

TEST(NetlinkMessageTest, ReadsTheKernelsAnswerWithAndWithoutItsReason) {
  // An error of ENOENT (-2) for request 5, capped, with a reason in words;
  // then the same uncapped (the request's header and body follow the error)
  // and without the reason.
  const std::vector<uint8_t> capped = {
      0x38, 0, 0, 0, 2, 0, 0x00, 0x03, 5, 0, 0, 0, 0, 0, 0, 0,  // length 56, NLMSG_ERROR, CAPPED|ACK_TLVS
      0xfe, 0xff, 0xff, 0xff,                                   // error -2
      0x1c, 0, 0, 0, 0x19, 0, 0x05, 0x06, 5, 0, 0, 0, 0, 0, 0, 0,  // the request's header
      0x13, 0, 1, 0, 'F', 'I', 'B', ' ', 't', 'a', 'b', 'l', 'e', ' ', 'g', 'o', 'n', 'e', '\0', 0,  // NLMSGERR_ATTR_MSG
  };
  const std::vector<uint8_t> plain = {
      0x30, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,         // length 48, NLMSG_ERROR
      0xfd, 0xff, 0xff, 0xff,                                   // error -3
      0x1c, 0, 0, 0, 0x19, 0, 0x05, 0x06, 5, 0, 0, 0, 0, 0, 0, 0,  // the request's header
      1,    2, 3, 4, 5,    6, 7,    8,    9, 10, 11, 12,          // its body
  };
  struct Case {
    std::vector<uint8_t> bytes;
    int error;
    std::string message;
  } cases[] = {
      {capped, 2, "FIB table gone"},
      {plain, 3, ""},
      {std::vector<uint8_t>(plain.begin(), plain.begin() + 16), EPROTO, ""},
  };
  for (auto& c : cases) {
    std::vector<uint32_t> aligned((c.bytes.size() + 3) / 4);
    std::memcpy(aligned.data(), c.bytes.data(), c.bytes.size());
    auto* header = reinterpret_cast<nlmsghdr*>(aligned.data());
    header->nlmsg_len = static_cast<uint32_t>(c.bytes.size());
    NetlinkAnswer answer = answerOf(*header);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.message, c.message);
  }
}

}  // namespace
}  // namespace velnor
