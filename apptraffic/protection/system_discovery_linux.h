// Discovery of what system protection covers on this machine right now: the
// networks of its hardware-backed interfaces (and of the Tervanet mesh
// interface when the mesh daemon is installed), private networks routed
// through that mesh, the system's DNS resolvers and the protected programs.
// Reads the kernel's interfaces, addresses and routes over rtnetlink,
// /sys/class/net, resolvectl (while systemd-resolved runs) and
// /etc/resolv.conf; writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/base/result.h"
#include "apptraffic/protection/system_discovery_parse.h"
#include "apptraffic/protection/system_discovery_programs_linux.h"
#include "apptraffic/protection/system_protection.h"

namespace velnor {

// Whether an interface is backed by hardware: it has a device in
// /sys/class/net, or (for bridges and stacked interfaces) one of its bridge
// ports or lower devices is, at most 4 levels down. Interfaces whose name
// contains "velnor" (any case) never count.
bool physicalInterface(std::string_view name, int depth = 0);

// The routes of every table of `family` (AF_INET or AF_INET6) as
// `ip route show table all` lists them (cached ones left out), each with the
// name of the interface it leaves through.
Result<std::vector<DiscoveredRoute>> kernelRoutes(uint8_t family);

// A fresh, normalised record for the desktop user `uid`, calling `progress`
// after each of its checks. Fails with the first error met and returns
// nothing partial.
Result<systemProtection> discoverProtection(uint32_t uid, const DiscoveryProgress& progress = {});

}  // namespace velnor
