// The nfnetlink_queue messages the queue client sends and reads, as pure
// functions over bytes. Netlink headers and attribute headers are in host
// byte order, the nfnetlink header's queue number and every attribute payload
// in network byte order. Every message and attribute starts on a 4-byte
// boundary; lengths exclude the padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include "apptraffic/decision/nfqueue_linux.h"
#include "apptraffic/base/result.h"

namespace velnor {

inline constexpr std::string_view kTextInvalidNetfilterAcknowledgement = "invalid netfilter acknowledgement";
inline constexpr std::string_view kTextMissingNetfilterAcknowledgement = "missing netfilter acknowledgement";
inline constexpr std::string_view kTextNetfilterConfiguration = "netfilter configuration";
inline constexpr std::string_view kTextOpenNetfilterQueue = "open netfilter queue";

inline constexpr size_t kNetlinkHeaderSize = 16;    // struct nlmsghdr
inline constexpr size_t kQueueHeaderSize = 20;      // struct nlmsghdr + struct nfgenmsg
inline constexpr size_t kQueueVerdictSize = 40;
inline constexpr size_t kConfigReceiveSize = 65536;
inline constexpr size_t kQueueReceiveSize = 131072;
inline constexpr uint32_t kQueueCopyRange = 65535;
inline constexpr uint32_t kQueueMaxLength = 4096;
// The most the kernel copies of a packet, whatever copy range was asked for
// (0xffff less an attribute header).
inline constexpr size_t kKernelCopyLimit = 65531;

// Message types: the subsystem in the high byte, the message in the low one.
inline constexpr uint16_t kQueuePacketType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
inline constexpr uint16_t kQueueVerdictType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;
inline constexpr uint16_t kQueueConfigType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG;

// NFQA_CFG_CMD binding the queue for any protocol family.
std::vector<uint8_t> queueBindAttributes();
// NFQA_CFG_PARAMS (whole packets up to `copyRange` bytes), NFQA_CFG_QUEUE_MAXLEN
// 4096, and NFQA_CFG_MASK 13 with NFQA_CFG_FLAGS 9: fail-open and the socket
// owner's uid and gid on, unsegmented large packets (GSO) explicitly off.
std::vector<uint8_t> queueParameterAttributes(uint32_t copyRange = kQueueCopyRange);

// NFQNL_MSG_CONFIG with request and acknowledgement flags around `attributes`.
std::vector<uint8_t> queueConfigMessage(uint16_t number, uint32_t sequence, std::span<const uint8_t> attributes);

// NFQNL_MSG_VERDICT without acknowledgement: NFQA_VERDICT_HDR, then NFQA_MARK.
std::array<uint8_t, kQueueVerdictSize> queueVerdictMessage(uint16_t number, uint32_t packetId, uint32_t verdict,
                                                           uint32_t mark);

// Looks through one received datagram for the acknowledgement (NLMSG_ERROR)
// of configuration request `sequence`. Error code 0 is success; any other
// becomes "netfilter configuration: <text of the negated code>". A message
// shorter than a netlink header or running past the datagram is "invalid
// netfilter acknowledgement"; no acknowledgement for `sequence` is "missing
// netfilter acknowledgement". Other messages are skipped.
Outcome walkQueueAcknowledgement(std::span<const uint8_t> datagram, uint32_t sequence);

// The attributes of one packet message (headers included) that the packet
// step needs; an attribute that occurs twice counts with its last occurrence.
struct queuedPacket {
  std::optional<uint32_t> id;  // from NFQA_PACKET_HDR; without it the message is no packet to answer
  uint32_t mark = 0;           // 0 without NFQA_MARK
  std::span<const uint8_t> payload;
  std::optional<uint32_t> capLength;  // the full length when the kernel truncated the copy
  std::optional<uint32_t> uid;        // owner of the sending socket
};
queuedPacket readQueuedPacket(std::span<const uint8_t> message);

// A packet cut at the kernel's copy limit as its headers describe the copied
// bytes: the IP length (and a UDP length right after the IP header) rewritten
// to fit, so that a parser sees the same addresses, ports and flags.
void cutPacketView(std::span<const uint8_t> copied, std::vector<uint8_t>& view);

// The verdict for one packet: none without a packet id; drop with the
// packet's own mark when the payload is empty or truncated (the handler is
// not asked); otherwise what the handler says. A packet cut at the kernel's
// copy limit is the exception: packets of 65532 bytes or more (only on
// loopback routes, whose MTU is 64 KiB) always arrive cut, and dropping them
// would stall every TCP connection to a local address at its first
// full-size segment; the handler judges its headers (cutPacketView).
std::optional<std::pair<uint32_t, QueueVerdict>> decideQueuedPacket(const queuedPacket& packet,
                                                                    const PacketHandler& handler);

enum class queueDatagramEnd {
  answered,       // every packet message got its verdict (or the datagram was ignored)
  truncated,      // a malformed message ended the walk; earlier packets were answered
  verdictFailed,  // `send` failed; the packet messages after it were not looked at
};

// Answers the packet messages of one datagram in order: each is decided and
// its verdict passed to `send`, which returns false when it could not be
// sent. Datagrams from any netlink port but the kernel's (0) are ignored.
queueDatagramEnd answerQueueDatagram(std::span<const uint8_t> datagram, uint32_t senderPort,
                                     const PacketHandler& handler,
                                     const std::function<bool(uint32_t packetId, QueueVerdict)>& send);

}  // namespace velnor
