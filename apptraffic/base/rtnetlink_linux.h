// The kernel's routing netlink (NETLINK_ROUTE) from the helper's own
// process: dumps of links, addresses, routes and policy rules, and single
// changes that the kernel acknowledges. Every call opens a socket of its own
// (so calls on several threads never share one) and bounds each wait for the
// kernel by its time limit. Nothing here starts a program.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apptraffic/base/result.h"

namespace velnor {

// One request: the netlink header, the fixed body of its type and the
// attributes after it, each aligned as the kernel reads them.
class NetlinkMessage {
 public:
  NetlinkMessage(uint16_t type, uint16_t flags, const void* body, size_t bodySize);
  template <class Body>
  NetlinkMessage(uint16_t type, uint16_t flags, const Body& body) : NetlinkMessage(type, flags, &body, sizeof body) {}

  void add(uint16_t attribute, const void* data, size_t size);
  void addU32(uint16_t attribute, uint32_t value) { add(attribute, &value, sizeof value); }

  // The message as sent, its length and `sequence` filled in.
  std::span<const uint8_t> bytes(uint32_t sequence);
  uint16_t flags() const;
  void addFlags(uint16_t flags);

 private:
  std::vector<uint8_t> bytes_;
};

// Runs one dump of `type` (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE,
// RTM_GETRULE) for `family` and hands every answer message to `visit`.
// Errors: "netlink socket", "netlink bind", "netlink send", "netlink receive"
// (no answer within `limit` is EAGAIN) and "netlink dump" (the kernel's
// refusal), each with the system error text and code.
Outcome netlinkDump(uint16_t type, uint8_t family, std::chrono::milliseconds limit,
                    const std::function<void(const nlmsghdr&)>& visit);

// The kernel's answer to a change: 0 when it was made, else the error number
// it refused with and the reason it gave in words, if any (its extended
// acknowledgement).
struct NetlinkAnswer {
  int error = 0;
  std::string message;
};

// Sends `message` asking for an acknowledgement and waits for it. Failing to
// ask or to hear the answer within `limit` is an error with the texts of
// netlinkDump (no answer in time is EAGAIN).
Result<NetlinkAnswer> netlinkChange(NetlinkMessage message, std::chrono::milliseconds limit);

// The answer an NLMSG_ERROR message carries: EPROTO when it is too short to
// hold one.
NetlinkAnswer answerOf(const nlmsghdr& h);

// Calls `visit(type, payload)` for each attribute of `message` after its
// fixed body of `bodySize` bytes; a message shorter than its body has none.
void forEachAttribute(const nlmsghdr& message, size_t bodySize,
                      const std::function<void(uint16_t type, std::span<const uint8_t> payload)>& visit);

// The payload of a 32-bit attribute, or nullopt when it has another size.
std::optional<uint32_t> attributeU32(std::span<const uint8_t> payload);

}  // namespace velnor
