/*
 * Builds the netlink messages that configure a netfilter queue and answer its packets, and parses
 * what the kernel sends back. The builders append fields to a byte vector in wire order, so each
 * length is written first and must match what is appended after it. On the receiving side
 * answerQueueDatagram walks a datagram, readQueuedPacket turns a packet message into values and a
 * view of it, and decideQueuedPacket asks the handler, whose answer goes out through `send`. The
 * code owns no socket, and a packet's payload view lasts only as long as the datagram's bytes.
 */
#include "apptraffic/decision/nfqueue_wire.h"

#include <linux/netlink.h>

#include <cstring>

namespace velnor {
namespace {

// Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 9 becomes 12, 8 stays 8.
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Host byte order, copied with memcpy because `at` need not suit the integer's alignment. There is
// no bounds check: the caller must know that the bytes exist.
uint16_t load16(std::span<const uint8_t> bytes, size_t at) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
uint32_t load32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
uint32_t loadBig32(std::span<const uint8_t> bytes, size_t at) {
  const uint8_t* p = bytes.data() + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  const size_t at = out.size();
  out.resize(at + 2);
  std::memcpy(out.data() + at, &v, 2);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, &v, 4);
}
void putBig16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void putBig32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// struct nlmsghdr followed by struct nfgenmsg (AF_UNSPEC, NFNETLINK_V0,
// the queue number as resource id).
void putQueueHeader(std::vector<uint8_t>& out, uint32_t length, uint16_t type, uint16_t flags, uint32_t sequence,
                    uint16_t number) {
  put32(out, length);
  put16(out, type);
  put16(out, flags);
  put32(out, sequence);
  put32(out, 0);  // port id 0: the kernel
  out.push_back(0);
  out.push_back(0);
  putBig16(out, number);
}

// Length 8 is the 4-byte attribute header plus the value, so no padding has to follow.
void putAttribute32(std::vector<uint8_t>& out, uint16_t type, uint32_t value) {
  put16(out, 8);
  put16(out, type);
  putBig32(out, value);
}

}  // namespace

std::vector<uint8_t> queueBindAttributes() {
  std::vector<uint8_t> out;
  put16(out, 8);
  put16(out, NFQA_CFG_CMD);
  out.push_back(NFQNL_CFG_CMD_BIND);
  out.push_back(0);
  putBig16(out, 0);  // any protocol family
  return out;
}

std::vector<uint8_t> queueParameterAttributes(uint32_t copyRange) {
  std::vector<uint8_t> out;
  // 4 bytes of header, 4 of copy range and 1 of copy mode. The length stays 9 although the
  // attribute takes up 12 bytes once padded.
  put16(out, 9);
  put16(out, NFQA_CFG_PARAMS);
  putBig32(out, copyRange);
  out.push_back(NFQNL_COPY_PACKET);
  out.resize(align4(out.size()), 0);
  putAttribute32(out, NFQA_CFG_QUEUE_MAXLEN, kQueueMaxLength);
  // The kernel changes only the flags named in the mask. GSO is named here but missing from the
  // flags below, which switches it off rather than leaving it as it was.
  putAttribute32(out, NFQA_CFG_MASK, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO | NFQA_CFG_F_UID_GID);
  putAttribute32(out, NFQA_CFG_FLAGS, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID);
  return out;
}

std::vector<uint8_t> queueConfigMessage(uint16_t number, uint32_t sequence, std::span<const uint8_t> attributes) {
  std::vector<uint8_t> out;
  out.reserve(kQueueHeaderSize + attributes.size());
  putQueueHeader(out, static_cast<uint32_t>(kQueueHeaderSize + attributes.size()), kQueueConfigType,
                 NLM_F_REQUEST | NLM_F_ACK, sequence, number);
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

std::array<uint8_t, kQueueVerdictSize> queueVerdictMessage(uint16_t number, uint32_t packetId, uint32_t verdict,
                                                           uint32_t mark) {
  std::vector<uint8_t> out;
  out.reserve(kQueueVerdictSize);
  // 20 bytes of headers, 12 of verdict and 8 of mark make up the 40. That is a multiple of 4, so
  // verdict messages can follow one another without padding. Sequence 0 will do because no
  // acknowledgement is requested.
  putQueueHeader(out, kQueueVerdictSize, kQueueVerdictType, NLM_F_REQUEST, 0, number);
  put16(out, 12);
  put16(out, NFQA_VERDICT_HDR);
  putBig32(out, verdict);
  putBig32(out, packetId);
  putAttribute32(out, NFQA_MARK, mark);
  std::array<uint8_t, kQueueVerdictSize> message{};
  std::memcpy(message.data(), out.data(), kQueueVerdictSize);
  return message;
}

Outcome walkQueueAcknowledgement(std::span<const uint8_t> datagram, uint32_t sequence) {
  size_t offset = 0;
  // The subtraction cannot wrap: `offset` grows only by steps that fit in the remaining bytes.
  while (datagram.size() - offset >= kNetlinkHeaderSize) {
    const std::span<const uint8_t> rest = datagram.subspan(offset);
    const uint32_t length = load32(rest, 0);
    if (length < kNetlinkHeaderSize || length > rest.size()) {
      return Error(std::string(kTextInvalidNetfilterAcknowledgement));
    }
    // The error code sits right after the netlink header, so the message needs 4 bytes more than
    // that header before the code may be read.
    if (load16(rest, 4) == NLMSG_ERROR && load32(rest, 8) == sequence && length >= kNetlinkHeaderSize + 4) {
      const int32_t code = static_cast<int32_t>(load32(rest, kNetlinkHeaderSize));
      if (code == 0) return success();
      // The kernel sends negated errno values: -16 is reported as error 16. Widening before the
      // negation keeps even the lowest 32-bit value from overflowing.
      return errnoError(kTextNetfilterConfiguration, -static_cast<long long>(code));
    }
    const size_t step = align4(length);
    if (step > rest.size()) break;
    offset += step;
  }
  return Error(std::string(kTextMissingNetfilterAcknowledgement));
}

queuedPacket readQueuedPacket(std::span<const uint8_t> message) {
  queuedPacket packet;
  if (message.size() < kQueueHeaderSize) return packet;
  std::span<const uint8_t> rest = message.subspan(kQueueHeaderSize);
  while (rest.size() >= 4) {
    const uint16_t length = load16(rest, 0);
    // A length below 4 would wrap `length - 4` and could stop the walk from advancing. Attributes
    // read before the bad one are kept.
    if (length < 4 || length > rest.size()) break;
    const std::span<const uint8_t> payload = rest.subspan(4, length - 4);
    // The top two bits of the type are flags (nested, network byte order), so they are masked off
    // before comparing.
    switch (load16(rest, 2) & NLA_TYPE_MASK) {
      case NFQA_PACKET_HDR:
        // The packet header is 7 bytes: a 4-byte id, a 2-byte protocol and a 1-byte hook.
        if (payload.size() >= 7) packet.id = loadBig32(payload, 0);
        break;
      case NFQA_MARK:
        if (payload.size() == 4) packet.mark = loadBig32(payload, 0);
        break;
      case NFQA_PAYLOAD:
        packet.payload = payload;
        break;
      case NFQA_CAP_LEN:
        if (payload.size() == 4) packet.capLength = loadBig32(payload, 0);
        break;
      case NFQA_UID:
        if (payload.size() == 4) packet.uid = loadBig32(payload, 0);
        break;
      default:
        break;
    }
    const size_t step = align4(length);
    if (step > rest.size()) break;
    rest = rest.subspan(step);
  }
  return packet;
}

void cutPacketView(std::span<const uint8_t> copied, std::vector<uint8_t>& view) {
  view.assign(copied.begin(), copied.end());
  const size_t size = view.size();
  // Both length fields hold 16 bits, so a larger size could not be written; the copy is then left
  // unchanged.
  if (size == 0 || size > 0xffff) return;
  auto put16 = [&view](size_t at, size_t value) {
    view[at] = static_cast<uint8_t>(value >> 8);
    view[at + 1] = static_cast<uint8_t>(value);
  };
  constexpr uint8_t kUdp = 17;
  if ((view[0] >> 4) == 4 && size >= 20) {
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. With that
    // header and 65531 bytes copied, the IP length becomes 65531 and the UDP length 65511.
    const size_t header = static_cast<size_t>(view[0] & 0x0f) * 4;
    put16(2, size);
    if (view[9] == kUdp && header >= 20 && size >= header + 8) put16(header + 4, size - header);
  } else if ((view[0] >> 4) == 6 && size >= 40) {
    put16(4, size - 40);
    // The UDP length is 4 bytes into the UDP header, which follows the fixed 40-byte IPv6 header.
    // Behind an extension header, byte 6 is not 17 and the UDP length stays as it was.
    if (view[6] == kUdp && size >= 48) put16(44, size - 40);
  }
}

std::optional<std::pair<uint32_t, QueueVerdict>> decideQueuedPacket(const queuedPacket& packet,
                                                                    const PacketHandler& handler) {
  if (!packet.id) return std::nullopt;
  QueueVerdict decision{0, packet.mark};
  // The kernel adds the full length only when it shortened the copy, so a missing value means a
  // whole packet.
  const bool whole = !packet.capLength || *packet.capLength == packet.payload.size();
  if (!packet.payload.empty() && whole) {
    // Uid 0 is a real user, so the handler has to consult the last argument before it uses the
    // uid.
    decision = handler(packet.payload, packet.mark, packet.uid.value_or(0), packet.uid.has_value());
  } else if (packet.payload.size() >= kKernelCopyLimit && *packet.capLength > packet.payload.size()) {
    // Reused between cut packets, so each thread keeps one large buffer instead of allocating per
    // packet. The next cut packet on the thread overwrites it.
    thread_local std::vector<uint8_t> view;
    cutPacketView(packet.payload, view);
    decision = handler(view, packet.mark, packet.uid.value_or(0), packet.uid.has_value());
  }
  return std::make_pair(*packet.id, decision);
}

queueDatagramEnd answerQueueDatagram(std::span<const uint8_t> datagram, uint32_t senderPort,
                                     const PacketHandler& handler,
                                     const std::function<bool(uint32_t packetId, QueueVerdict)>& send) {
  if (senderPort != 0) return queueDatagramEnd::answered;
  size_t offset = 0;
  while (datagram.size() - offset >= kNetlinkHeaderSize) {
    const std::span<const uint8_t> rest = datagram.subspan(offset);
    const uint32_t length = load32(rest, 0);
    if (length < kQueueHeaderSize || length > rest.size()) return queueDatagramEnd::truncated;
    if (load16(rest, 4) == kQueuePacketType) {
      // Limiting the view to `length` keeps the attribute walk from running into the next message.
      const auto decided = decideQueuedPacket(readQueuedPacket(rest.first(length)), handler);
      if (decided && !send(decided->first, decided->second)) return queueDatagramEnd::verdictFailed;
    }
    const size_t step = align4(length);
    // The last message may come without its padding: 41 bytes would step 44, past the end, and the
    // walk simply finishes.
    if (step > rest.size()) break;
    offset += step;
  }
  return queueDatagramEnd::answered;
}

}  // namespace velnor
