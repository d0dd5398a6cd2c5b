#include "apptraffic/relay/core_listener_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "apptraffic/base/fd.h"

namespace velnor {

namespace {

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

constexpr std::array<uint8_t, 4> kLoopback4 = {127, 0, 0, 1};
constexpr std::array<uint8_t, 16> kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// A sock_diag socket that waits at most a second for the kernel's answer.
Result<UniqueFd> openDiagSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return errnoError("sock_diag socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return errnoError("bind");
  timeval timeout{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return errnoError("setsockopt");
  return fd;
}

Outcome sendDiag(int fd, const DumpRequest& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errnoError("sock_diag send");
  return success();
}

// One datagram from the kernel (other senders are skipped); its length.
Result<unsigned> receiveDiag(int fd, uint8_t* buffer, size_t size) {
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errnoError("sock_diag receive");
    if (from.nl_pid != 0) continue;  // only the kernel answers
    return static_cast<unsigned>(n);
  }
}

// Sends one dump request for `family` and collects its records until the
// kernel says it is done.
Outcome dumpFamily(int fd, uint8_t family, uint32_t sequence, std::vector<TcpListener>& out) {
  DumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  if (auto sent = sendDiag(fd, message); !sent) return sent;

  alignas(NLMSG_ALIGNTO) uint8_t buffer[32768];
  for (;;) {
    auto received = receiveDiag(fd, buffer, sizeof buffer);
    if (!received) return received.error();
    unsigned left = *received;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return success();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return errnoError("sock_diag", e->error < 0 ? -e->error : EIO);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      inet_diag_msg record;
      std::memcpy(&record, NLMSG_DATA(h), sizeof record);
      TcpListener listener;
      listener.family = record.idiag_family;
      std::memcpy(listener.address.data(), record.id.idiag_src, listener.address.size());
      listener.port = ntohs(record.id.idiag_sport);
      listener.uid = record.idiag_uid;
      out.push_back(listener);
    }
  }
}

}  // namespace

bool takesLoopbackConnection(const TcpListener& listener, uint16_t port) {
  if (listener.port != port) return false;
  const std::span<const uint8_t> address(listener.address);
  if (listener.family == AF_INET) {
    const auto v4 = address.first(4);
    return allZero(v4) || std::equal(v4.begin(), v4.end(), kLoopback4.begin());
  }
  if (listener.family == AF_INET6) {
    return allZero(address) || std::equal(address.begin(), address.end(), kMappedLoopback.begin());
  }
  return false;
}

bool coreListenersTrusted(std::span<const TcpListener> listeners, uint16_t port, uid_t uid) {
  bool any = false;
  for (const TcpListener& listener : listeners) {
    if (!takesLoopbackConnection(listener, port)) continue;
    if (listener.uid != 0 && listener.uid != uid) return false;
    any = true;
  }
  return any;
}

Result<std::vector<TcpListener>> tcpListeners() {
  auto fd = openDiagSocket();
  if (!fd) return fd.error();
  std::vector<TcpListener> listeners;
  if (auto v4 = dumpFamily(fd->get(), AF_INET, 1, listeners); !v4) return v4.error();
  if (auto v6 = dumpFamily(fd->get(), AF_INET6, 2, listeners); !v6) return v6.error();
  return listeners;
}

Outcome checkCoreListener(uint16_t port, uid_t uid) {
  auto listeners = tcpListeners();
  if (!listeners) return listeners.error();
  if (!coreListenersTrusted(*listeners, port, uid)) return Error(std::string(kTextCoreListenerForeign));
  return success();
}

Result<TcpPeer> tcpPeerOf(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return errnoError("getsockname");
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return errnoError("getpeername");
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return errnoError("sock_diag", EAFNOSUPPORT);

  auto diag = openDiagSocket();
  if (!diag) return diag.error();

  // The far end's own view: its source is our destination and the other
  // way round. Without NLM_F_DUMP the kernel looks the socket up in its hash
  // tables and answers with that one socket or an error.
  DumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (auto sent = sendDiag(diag->get(), message); !sent) return sent.error();

  alignas(NLMSG_ALIGNTO) uint8_t buffer[8192];
  for (;;) {
    auto received = receiveDiag(diag->get(), buffer, sizeof buffer);
    if (!received) return received.error();
    unsigned left = *received;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return errnoError("sock_diag", e->error < 0 ? -e->error : EIO);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      inet_diag_msg record;
      std::memcpy(&record, NLMSG_DATA(h), sizeof record);
      // The lookup falls back to a listener when no connection matches:
      // only a record of exactly this connection counts.
      if (record.id.idiag_sport != peer.sin_port || record.id.idiag_dport != local.sin_port ||
          record.id.idiag_src[0] != peer.sin_addr.s_addr || record.id.idiag_dst[0] != local.sin_addr.s_addr)
        return errnoError("sock_diag", ENOENT);
      return TcpPeer{record.idiag_state, record.idiag_uid};
    }
  }
}

std::optional<bool> corePeerTrusted(const TcpPeer& peer, uid_t uid) {
  // Only a full socket reports its user. One still in its handshake, or
  // already in TIME_WAIT, is reported with user 0, which would pass for root.
  if (peer.state != TCP_ESTABLISHED && peer.state != TCP_CLOSE_WAIT) return std::nullopt;
  return peer.uid == 0 || peer.uid == uid;
}

Outcome checkCoreConnection(int fd, uint16_t port, uid_t uid) {
  if (auto peer = tcpPeerOf(fd)) {
    if (auto trusted = corePeerTrusted(*peer, uid)) {
      if (!*trusted) return Error(std::string(kTextCoreListenerForeign));
      return success();
    }
  }
  return checkCoreListener(port, uid);
}

}  // namespace velnor
