/*
 * Talks route netlink to the kernel, with a new socket for each dump or change. NetlinkMessage
 * assembles a request from header, fixed body and attributes; netlinkDump sends one and passes the
 * replies to a visitor until the end marker or an error, while netlinkChange asks for an
 * acknowledgement and returns it as decoded by answerOf. As no socket is shared between calls, the
 * fixed sequence number 1 is enough to match replies. The time limit applies to each receive, so a
 * dump of many datagrams may take longer than the limit in total.
 */
#include "apptraffic/base/rtnetlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apptraffic/base/fd.h"

namespace velnor {

namespace {

constexpr size_t kReceiveBuffer = 1 << 16;

// A route netlink socket whose every receive waits at most `limit`.
Result<UniqueFd> openSocket(std::chrono::milliseconds limit) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return errnoError("netlink socket");
  // A zero SO_RCVTIMEO would mean waiting forever, so the limit is at least 1 ms. 1500 ms becomes
  // 1 s and 500000 µs.
  const auto ms = std::max<int64_t>(limit.count(), 1);
  const timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return errnoError("netlink socket");
  // nl_pid stays 0, which lets the kernel pick the port id.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errnoError("netlink bind");
  // The kernel's reasons in words, where it has them; without them only the
  // error number comes back.
  const int on = 1;
  (void)::setsockopt(sock.get(), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  return sock;
}

Outcome sendToKernel(int sock, std::span<const uint8_t> message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(sock, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0)
      return success();
    if (errno != EINTR) return errnoError("netlink send");
  }
}

// One datagram from the kernel (other senders are skipped); its length.
Result<size_t> receiveFromKernel(int sock, std::vector<uint8_t>& buf) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    // An expired receive limit is reported with the code EAGAIN, so callers can tell a timeout by
    // one number.
    if (n < 0) return errnoError("netlink receive", errno == EWOULDBLOCK ? EAGAIN : errno);
    if (from.nl_pid != 0) continue;  // only the kernel answers
    return static_cast<size_t>(n);
  }
}

}  // namespace

NetlinkMessage::NetlinkMessage(uint16_t type, uint16_t flags, const void* body, size_t bodySize)
    : bytes_(NLMSG_LENGTH(bodySize)) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  std::memcpy(bytes_.data(), &header, sizeof header);
  if (bodySize > 0) std::memcpy(bytes_.data() + NLMSG_HDRLEN, body, bodySize);
  // Padded so that the first attribute starts on a 4-byte boundary: a one-byte rtgenmsg makes 17
  // bytes, padded to 20. The header's length field stays zero until bytes() fills it.
  bytes_.resize(NLMSG_ALIGN(bytes_.size()));
}

void NetlinkMessage::add(uint16_t attribute, const void* data, size_t size) {
  const size_t at = NLMSG_ALIGN(bytes_.size());
  rtattr header{};
  // The attribute's length leaves out the padding, while the buffer grows by the padded size: 5
  // bytes of data give a length of 9 and take 12 bytes.
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  header.rta_type = attribute;
  bytes_.resize(at + RTA_SPACE(size));
  std::memcpy(bytes_.data() + at, &header, sizeof header);
  if (size > 0) std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, size);
}

// Writes the final length and the sequence number into the header, so it has to be called after
// the last add(). The returned span points into this message and must not be used after a later
// add() or the message's end.
std::span<const uint8_t> NetlinkMessage::bytes(uint32_t sequence) {
  nlmsghdr header{};
  std::memcpy(&header, bytes_.data(), sizeof header);
  header.nlmsg_len = static_cast<uint32_t>(bytes_.size());
  header.nlmsg_seq = sequence;
  std::memcpy(bytes_.data(), &header, sizeof header);
  return bytes_;
}

uint16_t NetlinkMessage::flags() const {
  nlmsghdr header{};
  std::memcpy(&header, bytes_.data(), sizeof header);
  return header.nlmsg_flags;
}

void NetlinkMessage::addFlags(uint16_t flags) {
  nlmsghdr header{};
  std::memcpy(&header, bytes_.data(), sizeof header);
  header.nlmsg_flags = static_cast<uint16_t>(header.nlmsg_flags | flags);
  std::memcpy(bytes_.data(), &header, sizeof header);
}

Outcome netlinkDump(uint16_t type, uint8_t family, std::chrono::milliseconds limit,
                    const std::function<void(const nlmsghdr&)>& visit) {
  auto sock = openSocket(limit);
  if (!sock) return sock.error();
  constexpr uint32_t kSequence = 1;
  rtgenmsg body{};
  body.rtgen_family = family;
  NetlinkMessage request(type, NLM_F_REQUEST | NLM_F_DUMP, body);
  if (auto sent = sendToKernel(sock->get(), request.bytes(kSequence)); !sent) return sent;

  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto received = receiveFromKernel(sock->get(), buf);
    if (!received) return received.error();
    auto len = static_cast<unsigned>(*received);
    // One datagram can hold several messages; NLMSG_NEXT also lowers len by what it steps over.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != kSequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return success();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const int answer = answerOf(*h).error;
        // An error message with number 0 is a plain acknowledgement and ends the dump as a
        // success.
        if (answer == 0) return success();
        return errnoError("netlink dump", answer);
      }
      // The message lies in buf, which the next receive overwrites, so the visitor has to copy
      // what it wants to keep.
      visit(*h);
    }
  }
}

NetlinkAnswer answerOf(const nlmsghdr& h) {
  // Too short to hold an error number, so it is reported as EPROTO and not read.
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {EPROTO, {}};
  nlmsgerr err{};
  std::memcpy(&err, NLMSG_DATA(&h), sizeof err);
  // The kernel sends the number negated: -17 becomes 17 (EEXIST), and 0 still means success.
  NetlinkAnswer answer{-err.error, {}};
  if ((h.nlmsg_flags & NLM_F_ACK_TLVS) == 0) return answer;
  // The extended acknowledgement's attributes follow the error and, unless
  // the kernel capped it, the whole request.
  size_t body = sizeof(nlmsgerr);
  if ((h.nlmsg_flags & NLM_F_CAPPED) == 0) {
    // A length below the header size would wrap around in the unsigned subtraction below.
    if (err.msg.nlmsg_len < NLMSG_HDRLEN) return answer;
    // nlmsgerr already contains the request's header, so only the rest is added: for a request of
    // 52 bytes, 20 + 52 - 16 = 56.
    body += err.msg.nlmsg_len - NLMSG_HDRLEN;
  }
  forEachAttribute(h, body, [&](uint16_t type, std::span<const uint8_t> payload) {
    if (type != NLMSGERR_ATTR_MSG) return;
    const auto* text = reinterpret_cast<const char*>(payload.data());
    // strnlen stops at the terminating null or at the payload's end, whichever comes first.
    answer.message.assign(text, strnlen(text, payload.size()));
  });
  return answer;
}

// An ok Result means that the kernel answered, not that it agreed: a refusal is in the answer's
// error. The message is taken by value, so the added flag and sequence number stay out of the
// caller's copy.
Result<NetlinkAnswer> netlinkChange(NetlinkMessage message, std::chrono::milliseconds limit) {
  auto sock = openSocket(limit);
  if (!sock) return sock.error();
  constexpr uint32_t kSequence = 1;
  message.addFlags(NLM_F_ACK);
  if (auto sent = sendToKernel(sock->get(), message.bytes(kSequence)); !sent) return sent.error();

  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto received = receiveFromKernel(sock->get(), buf);
    if (!received) return received.error();
    auto len = static_cast<unsigned>(*received);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != kSequence || h->nlmsg_type != NLMSG_ERROR) continue;
      return answerOf(*h);
    }
  }
}

void forEachAttribute(const nlmsghdr& message, size_t bodySize,
                      const std::function<void(uint16_t type, std::span<const uint8_t> payload)>& visit) {
  const size_t offset = NLMSG_SPACE(bodySize);
  // Also keeps the unsigned length below from wrapping when the message ends before its
  // attributes.
  if (message.nlmsg_len < offset) return;
  const auto* start = reinterpret_cast<const uint8_t*>(&message) + offset;
  auto len = static_cast<unsigned>(message.nlmsg_len - offset);
  // RTA_OK ends the walk at an attribute that would reach past the message. The payloads are views
  // into the message, valid only as long as it is.
  for (const auto* a = reinterpret_cast<const rtattr*>(start); RTA_OK(a, len); a = RTA_NEXT(a, len))
    visit(a->rta_type, {static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a)});
}

std::optional<uint32_t> attributeU32(std::span<const uint8_t> payload) {
  // Attributes of another size are refused, not widened or cut. The value is copied in host byte
  // order, without relying on the payload's alignment.
  if (payload.size() != sizeof(uint32_t)) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, payload.data(), sizeof value);
  return value;
}

}  // namespace velnor
