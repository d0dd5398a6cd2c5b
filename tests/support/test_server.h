// The far end of capture tests: a server socket on a test host address and
// what reaches it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "apptraffic/base/fd.h"

namespace velnor::test {

// A non-blocking IPv4 socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to
// `address`:`port`; a stream socket listens.
inline UniqueFd boundServer(int type, const std::string& address, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 64), 0);
  }
  return fd;
}

// Connections accepted (`stream`) or datagrams received on `fd` within
// `limit`.
inline int arrivals(int fd, bool stream, std::chrono::milliseconds limit) {
  int count = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return count;
    if (stream) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ::close(c);
        ++count;
      }
    } else {
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) >= 0) ++count;
    }
  }
}

}  // namespace velnor::test
