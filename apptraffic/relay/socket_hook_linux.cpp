/*
 * Builds a hook that prepares a raw descriptor for relay use. The hook holds the mark and both
 * flags by value, so it can outlive the call that made it. It stops at the first option the kernel
 * refuses and returns that error, leaving earlier options set.
 */
#include "apptraffic/relay/relay_linux.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace velnor {

namespace {

Outcome setIntOption(int fd, int level, int option, const char* name) {
  int one = 1;
  if (::setsockopt(fd, level, option, &one, sizeof one) != 0) return errnoError(std::string("setsockopt ") + name);
  return success();
}

}  // namespace

SocketHook socketControl(uint32_t mark, bool transparent, bool originalDestination) {
  return [mark, transparent, originalDestination](int fd, std::string_view network) -> Outcome {
    if (fd < 0) return errnoError("socket control", EBADF);
    int value = static_cast<int>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) return errnoError("setsockopt SO_MARK");
    // Without `transparent`, `originalDestination` has no effect.
    if (!transparent) return success();
    if (auto r = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"); !r) return r;
    // The name's last character picks the family: "udp6" goes here, while "udp4" or plain "udp"
    // gets the IPv4 options.
    if (network.ends_with('6')) {
      if (auto r = setIntOption(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, "IPV6_TRANSPARENT"); !r) return r;
      if (auto r = setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY"); !r) return r;
      if (originalDestination) return setIntOption(fd, IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, "IPV6_RECVORIGDSTADDR");
      return success();
    }
    if (auto r = setIntOption(fd, IPPROTO_IP, IP_TRANSPARENT, "IP_TRANSPARENT"); !r) return r;
    if (originalDestination) return setIntOption(fd, IPPROTO_IP, IP_RECVORIGDSTADDR, "IP_RECVORIGDSTADDR");
    return success();
  };
}

}  // namespace velnor
