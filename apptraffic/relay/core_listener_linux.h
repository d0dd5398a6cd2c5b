// Who holds the core's port. The relays hand each rule's SOCKS5 credentials
// to whatever accepted their connection to 127.0.0.1:<port>; while the core
// is down or restarting, another local user could bind that port and collect
// them. Before anything is sent, the kernel (sock_diag) is asked who holds
// the socket at the far end of the very connection the credentials will go
// over: it must belong to root or the desktop user. Where that socket cannot
// be told yet (the core's end is still in its handshake), the listeners that
// can take such a connection are asked instead and must all belong to root
// or the desktop user.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <vector>

#include "apptraffic/base/result.h"

namespace velnor {

// One listening TCP socket as sock_diag reports it.
struct TcpListener {
  int family = 0;                       // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};    // local address, the first 4 bytes for AF_INET
  uint16_t port = 0;                    // local port, host order
  uid_t uid = 0;
};

// Whether a connection to 127.0.0.1:`port` can land on `listener`: bound to
// that port on 127.0.0.1, 0.0.0.0, :: or ::ffff:127.0.0.1.
bool takesLoopbackConnection(const TcpListener& listener, uint16_t port);

// True when at least one listener takes connections to 127.0.0.1:`port` and
// every one that does belongs to root or `uid`.
bool coreListenersTrusted(std::span<const TcpListener> listeners, uint16_t port, uid_t uid);

// Every listening TCP socket of this network namespace, both families.
Result<std::vector<TcpListener>> tcpListeners();

// tcpListeners and coreListenersTrusted; an error when the kernel cannot be
// asked or the listener is not trusted.
Outcome checkCoreListener(uint16_t port, uid_t uid);

// The far end of a connected IPv4 TCP socket, as sock_diag reports it.
struct TcpPeer {
  uint8_t state = 0;  // TCP_ESTABLISHED, ...
  uid_t uid = 0;      // the user of the socket that accepted (or, not yet
                      // accepted, of its listener)
};

// The socket at the far end of `fd`'s connection, asked of the kernel with
// the exact addresses and ports of both ends (one lookup, no dump).
Result<TcpPeer> tcpPeerOf(int fd);

// Whether the core's end `peer` of a connection can be trusted with
// credentials: false when it belongs to another user; nothing when its
// state does not tell (a socket still in its handshake reports no user).
std::optional<bool> corePeerTrusted(const TcpPeer& peer, uid_t uid);

// What every dial checks on its connected socket `fd` to the core at
// 127.0.0.1:`port`: the socket that took the connection belongs to root or
// `uid` (tcpPeerOf and corePeerTrusted), or, where that does not tell,
// checkCoreListener.
Outcome checkCoreConnection(int fd, uint16_t port, uid_t uid);

inline constexpr std::string_view kTextCoreListenerForeign = "core port held by another user";

}  // namespace velnor
