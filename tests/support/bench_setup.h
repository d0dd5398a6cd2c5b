// Set-up shared by the benchmarks that run as root in a network namespace of
// their own and may ask the kernel's record of socket owners.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/owner_bpf_linux.h"

namespace velnor::test {

// Moves the process into a fresh network namespace with loopback up, once:
// every later call finds it there. False with the reason when it cannot.
inline bool enterNetworkNamespace(std::string& why) {
  static bool entered = false;
  if (entered) return true;
  if (::geteuid() != 0) {
    why = "needs root";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  entered = ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
  return entered;
}

// The kernel's record of the sockets of `uid`, started at the first call and
// kept for the process's life (a benchmark measures one user); null, with the
// reason, when the kernel refuses it.
inline const std::shared_ptr<kernelAttribution>& keptAttribution(uid_t uid, std::string* why = nullptr) {
  static std::string reason;
  static const std::shared_ptr<kernelAttribution> held = [uid] {
    auto started = kernelAttribution::start(uid);
    if (!started) reason = started.error().text();
    return started ? *started : nullptr;
  }();
  if (why) *why = reason;
  return held;
}

}  // namespace velnor::test
