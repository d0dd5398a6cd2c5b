// A connected loopback TCP pair (client end, accepted end); both empty when
// any step fails.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "apptraffic/base/fd.h"

namespace velnor::test {

// Makes both ends in one thread: the kernel finishes the loopback handshake into the listener's
// backlog, so the blocking connect returns before accept4 is called.
inline std::pair<UniqueFd, UniqueFd> tcpPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // The zeroed address asks bind for port 0, so the kernel picks a free one; getsockname writes it
  // back into address for the connect below.
  if (!listener || ::bind(listener.get(), raw, sizeof address) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), raw, &length) != 0)
    return {};
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client || ::connect(client.get(), raw, sizeof address) != 0) return {};
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) return {};
  return {std::move(client), std::move(server)};
}

}  // namespace velnor::test
