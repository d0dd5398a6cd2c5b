/*
 * Adds, deletes and lists policy rules and routes of one address family through rtnetlink. A
 * change is built whole by captureRoute or captureRule, sent with netlinkChange, and its reply put
 * into words by answered. The two listings walk a kernel dump and keep a few fields of each entry.
 * Nothing is remembered between calls, so a delete has to be given the same values as the add it
 * reverses.
 */
#include "apptraffic/capture/policy_routing_linux.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "apptraffic/base/rtnetlink_linux.h"
#include "apptraffic/base/tool_runner_linux.h"

namespace velnor {

namespace {

// A failure to ask the kernel in ip's words: no answer in time is a
// timed-out command (which says nothing), anything else names the step.
Error notAsked(const Error& error) {
  if (error.code() == EAGAIN) return commandFailed({});
  return commandFailed(error.text());
}

// The kernel's answer to one change in ip's words: the reason the kernel
// gave, else the error number's description.
Outcome answered(const Result<NetlinkAnswer>& answer) {
  // Two kinds of failure: an empty result means that no answer was had, while a nonzero `error`
  // inside an answer is the kernel's refusal.
  if (!answer) return notAsked(answer.error());
  if (answer->error == 0) return success();
  if (!answer->message.empty())
    return commandFailed("Error: " + answer->message + (answer->message.ends_with('.') ? "" : "."));
  // EEXIST, for example, reads "RTNETLINK answers: File exists". This function does not translate
  // its text, so the wording does not change with the locale; for an unknown number it returns
  // null and the number itself is shown.
  const char* reason = ::strerrordesc_np(answer->error);
  return commandFailed(std::string("RTNETLINK answers: ") +
                       (reason != nullptr ? reason : "errno " + std::to_string(answer->error)));
}

size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

// The route both changes name: a local route for everything of `family`
// in `table` leaving through lo, with the header ip fills in for the same
// words (protocol "boot" when added, host scope for IPv4 local routes).
Result<NetlinkMessage> captureRoute(uint16_t type, uint16_t flags, int family, int64_t table) {
  const unsigned lo = ::if_nametoindex("lo");
  // Interface indexes start at 1, so 0 can only mean that the lookup failed.
  if (lo == 0) return commandFailed("Cannot find device \"lo\"");
  rtmsg route{};
  route.rtm_family = static_cast<uint8_t>(family);
  route.rtm_table = RT_TABLE_UNSPEC;  // the number goes in RTA_TABLE: it is above 255
  route.rtm_type = RTN_LOCAL;
  if (type == RTM_NEWROUTE) {
    route.rtm_protocol = RTPROT_BOOT;
    route.rtm_scope = family == AF_INET ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
  } else {
    // For an IPv4 delete this scope matches a route of any scope, and the protocol left at 0
    // matches any protocol; table, type, destination and device still select the route.
    route.rtm_scope = RT_SCOPE_NOWHERE;
  }
  NetlinkMessage message(type, flags, route);
  const std::array<uint8_t, 16> everything{};
  message.add(RTA_DST, everything.data(), addressSize(family));
  message.addU32(RTA_OIF, lo);
  message.addU32(RTA_TABLE, static_cast<uint32_t>(table));
  return message;
}

NetlinkMessage captureRule(uint16_t type, uint16_t flags, int family, int64_t priority, uint32_t mark,
                           int64_t table) {
  fib_rule_hdr rule{};
  rule.family = static_cast<uint8_t>(family);
  rule.table = RT_TABLE_UNSPEC;  // the number goes in FRA_TABLE: it is above 255
  rule.action = FR_ACT_TO_TBL;
  NetlinkMessage message(type, flags, rule);
  message.addU32(FRA_PRIORITY, static_cast<uint32_t>(priority));
  message.addU32(FRA_FWMARK, mark);
  // All 32 bits are compared: a rule for mark 0x10 does not match a packet marked 0x11.
  message.addU32(FRA_FWMASK, 0xffffffffu);
  message.addU32(FRA_TABLE, static_cast<uint32_t>(table));
  return message;
}

}  // namespace

Result<std::vector<PolicyRule>> listPolicyRules(int family, std::chrono::milliseconds limit) {
  std::vector<PolicyRule> rules;
  auto done = netlinkDump(RTM_GETRULE, static_cast<uint8_t>(family), limit, [&](const nlmsghdr& h) {
    // The length is checked before the copy below, which would otherwise read past the end of a
    // short message.
    if (h.nlmsg_type != RTM_NEWRULE || h.nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return;
    fib_rule_hdr header{};
    std::memcpy(&header, NLMSG_DATA(&h), sizeof header);
    if (header.family != family) return;
    PolicyRule rule;
    // Only a first value, since the header field has 8 bits. For table 1000 the kernel puts 252
    // there and 1000 in FRA_TABLE, which then replaces it.
    rule.table = header.table;
    forEachAttribute(h, sizeof(fib_rule_hdr), [&](uint16_t type, std::span<const uint8_t> payload) {
      auto value = attributeU32(payload);
      if (!value) return;
      // The kernel leaves this attribute out for priority 0, so such a rule keeps the initial
      // value of PolicyRule.
      if (type == FRA_PRIORITY) rule.priority = *value;
      if (type == FRA_TABLE) rule.table = *value;
    });
    rules.push_back(rule);
  });
  // Entries gathered before the failure are dropped: a caller gets the whole list or an error.
  if (!done) return notAsked(done.error());
  return rules;
}

Result<std::vector<TableRoute>> listTableRoutes(int family, std::chrono::milliseconds limit) {
  std::vector<TableRoute> routes;
  auto done = netlinkDump(RTM_GETROUTE, static_cast<uint8_t>(family), limit, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    rtmsg header{};
    std::memcpy(&header, NLMSG_DATA(&h), sizeof header);
    if (header.rtm_family != family || (header.rtm_flags & RTM_F_CLONED) != 0) return;
    TableRoute route;
    // An 8-bit field as in the rules; RTA_TABLE below overrides it with the full number.
    route.table = header.rtm_table;
    route.type = header.rtm_type;
    forEachAttribute(h, sizeof(rtmsg), [&](uint16_t type, std::span<const uint8_t> payload) {
      auto value = attributeU32(payload);
      if (type == RTA_TABLE && value) route.table = *value;
    });
    routes.push_back(route);
  });
  if (!done) return notAsked(done.error());
  return routes;
}

Outcome addCaptureRoute(int family, int64_t table, std::chrono::milliseconds limit) {
  // With NLM_F_EXCL a route that already exists is refused instead of being taken for a success,
  // so the caller learns that it did not add it.
  auto message = captureRoute(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, family, table);
  if (!message) return message.error();
  return answered(netlinkChange(std::move(*message), limit));
}

// A route that is not there is an error, not a success, so a caller that may delete twice has to
// expect the refusal.
Outcome deleteCaptureRoute(int family, int64_t table, std::chrono::milliseconds limit) {
  auto message = captureRoute(RTM_DELROUTE, NLM_F_REQUEST, family, table);
  if (!message) return message.error();
  return answered(netlinkChange(std::move(*message), limit));
}

Outcome addCaptureRule(int family, int64_t priority, uint32_t mark, int64_t table, std::chrono::milliseconds limit) {
  // Without NLM_F_EXCL the kernel would add a second, identical rule, and one delete would then
  // leave the other in place.
  return answered(netlinkChange(
      captureRule(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, family, priority, mark, table), limit));
}

Outcome deleteCaptureRule(int family, int64_t priority, uint32_t mark, int64_t table,
                          std::chrono::milliseconds limit) {
  return answered(netlinkChange(captureRule(RTM_DELRULE, NLM_F_REQUEST, family, priority, mark, table), limit));
}

}  // namespace velnor
