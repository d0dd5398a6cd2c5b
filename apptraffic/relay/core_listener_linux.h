// Who listens at the core's port. The relays hand each rule's SOCKS5
// credentials to whatever accepted their connection to 127.0.0.1:<port>;
// while the core is down or restarting, another local user could bind that
// port and collect them. Before anything is sent, the listeners that can
// take such a connection are asked of the kernel (sock_diag) and must all
// belong to root or the desktop user.
#pragma once

#include <sys/types.h>

#include <array>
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

inline constexpr std::string_view kTextCoreListenerForeign = "core port held by another user";

}  // namespace velnor
