#include "apptraffic/protection/system_discovery_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/rtnetlink_linux.h"
#include "apptraffic/protection/system_discovery_parse.h"
#include "apptraffic/protection/system_discovery_programs_linux.h"
#include "apptraffic/base/tool_runner_linux.h"

namespace velnor {

namespace {

using netaddr::Address;
using netaddr::Prefix;

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;
};

struct LinkAddress {
  int index = 0;
  Address address;  // invalid when the kernel's attribute could not be read
  int prefixLength = 0;
};

// How long one netlink answer may take. The kernel answers a dump at once;
// the limit only keeps a discovery bounded should it ever not.
constexpr auto kNetlinkReceiveLimit = std::chrono::seconds(1);

Result<std::vector<Link>> listLinks() {
  std::vector<Link> links;
  auto done = netlinkDump(RTM_GETLINK, AF_UNSPEC, kNetlinkReceiveLimit, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    Link link{info->ifi_index, {}, info->ifi_flags};
    unsigned attrLen = h.nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
      if (a->rta_type != IFLA_IFNAME) continue;
      const char* name = static_cast<const char*>(RTA_DATA(a));
      link.name.assign(name, strnlen(name, RTA_PAYLOAD(a)));
    }
    links.push_back(std::move(link));
  });
  if (!done) return done.error();
  return links;
}

Result<std::vector<LinkAddress>> listAddresses() {
  std::vector<LinkAddress> addresses;
  auto done = netlinkDump(RTM_GETADDR, AF_UNSPEC, kNetlinkReceiveLimit, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
    const rtattr* local = nullptr;
    const rtattr* address = nullptr;
    unsigned attrLen = h.nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
      if (a->rta_type == IFA_LOCAL) local = a;
      if (a->rta_type == IFA_ADDRESS) address = a;
    }
    // On point-to-point links IFA_ADDRESS is the peer; the own address is
    // IFA_LOCAL.
    const rtattr* own = local ? local : address;
    if (own == nullptr) return;
    size_t size = info->ifa_family == AF_INET ? 4 : 16;
    LinkAddress entry{static_cast<int>(info->ifa_index), {}, info->ifa_prefixlen};
    if (RTA_PAYLOAD(own) == size)
      entry.address = Address::fromBytes({static_cast<const uint8_t*>(RTA_DATA(own)), size});
    addresses.push_back(std::move(entry));
  });
  if (!done) return done.error();
  return addresses;
}

// The routes of every table of `family` (AF_INET or AF_INET6), as
// `ip route show table all` lists them: without cached ones; each names the
// interface it leaves through as `links` names it then.
Result<std::vector<DiscoveredRoute>> listRoutes(uint8_t family, const std::map<int, std::string>& links) {
  std::vector<DiscoveredRoute> routes;
  auto done = netlinkDump(RTM_GETROUTE, family, kNetlinkReceiveLimit, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    if (info->rtm_family != family || (info->rtm_flags & RTM_F_CLONED) != 0) return;
    DiscoveredRoute route;
    unsigned attrLen = h.nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg));
    for (const rtattr* a = RTM_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
      if (a->rta_type == RTA_DST) {
        size_t size = family == AF_INET ? 4 : 16;
        if (RTA_PAYLOAD(a) != size) continue;
        route.destination = Prefix(Address::fromBytes({static_cast<const uint8_t*>(RTA_DATA(a)), size}),
                                   info->rtm_dst_len);
      } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == sizeof(uint32_t)) {
        uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        auto link = links.find(static_cast<int>(index));
        if (link != links.end()) route.dev = link->second;
      }
    }
    routes.push_back(std::move(route));
  });
  if (!done) return done.error();
  return routes;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Entry names of a directory (without "." and ".."); empty when unreadable.
std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// resolvectl only asks systemd-resolved, which keeps its runtime directory
// while it runs; without the daemon the program could only fail, so it is
// not started.
bool resolvedRunning() {
  struct stat st {};
  return ::stat("/run/systemd/resolve", &st) == 0 && S_ISDIR(st.st_mode);
}

bool meshInterfaceName(std::string_view name) { return name == "tervanet0" || name == "Tervanet"; }

}  // namespace

bool physicalInterface(std::string_view name, int depth) {
  if (depth > 4 || lowerAscii(name).find("velnor") != std::string::npos) return false;
  // Interface names never contain a slash; anything else is no interface.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  const std::string base = "/sys/class/net/" + std::string(name);
  struct stat st {};
  if (::stat((base + "/device").c_str(), &st) == 0) return true;
  for (const std::string& port : directoryEntries(base + "/brif"))
    if (physicalInterface(port, depth + 1)) return true;
  for (const std::string& entry : directoryEntries(base)) {
    if (!entry.starts_with("lower_")) continue;
    if (physicalInterface(std::string_view(entry).substr(6), depth + 1)) return true;
  }
  return false;
}

Result<std::vector<DiscoveredRoute>> kernelRoutes(uint8_t family) {
  auto links = listLinks();
  if (!links) return links.error();
  std::map<int, std::string> names;
  for (const Link& link : *links) names[link.index] = link.name;
  return listRoutes(family, names);
}

Result<systemProtection> discoverProtection(uint32_t uid, const DiscoveryProgress& progress) {
  auto step = [&progress] {
    if (progress) progress();
  };
  systemProtection record;
  auto programs = protectedPrograms(uid, progress);
  if (!programs) return programs.error();
  record.Programs = std::move(*programs);
  bool meshDaemon = false;
  for (const auto& [path, protectedFlag] : record.Programs) meshDaemon = meshDaemon || pathBase(path) == "tervanetd";

  auto links = listLinks();
  if (!links) return links.error();
  step();
  std::set<int> includedIndexes;
  std::map<std::string, bool> includedNames;
  std::optional<std::vector<LinkAddress>> addresses;
  for (const Link& link : *links) {
    if ((link.flags & IFF_UP) == 0 || (link.flags & IFF_LOOPBACK) != 0) continue;
    bool mesh = meshDaemon && meshInterfaceName(link.name);
    if (!mesh && !physicalInterface(link.name, 0)) continue;
    includedIndexes.insert(link.index);
    includedNames[link.name] = mesh;
    if (!addresses) {
      auto listed = listAddresses();
      if (!listed) return listed.error();
      addresses = std::move(*listed);
    }
    for (const LinkAddress& entry : *addresses) {
      if (entry.index != link.index) continue;
      Prefix network(entry.address, entry.prefixLength);
      if (!network.valid() || entry.prefixLength == 0) return Error(std::string(kTextBadInterfaceAddress));
      if (!mesh || protectedPrivatePrefix(network)) record.Networks.push_back(network.masked());
    }
  }

  std::map<int, std::string> linkNames;
  for (const Link& link : *links) linkNames[link.index] = link.name;
  for (uint8_t family : {AF_INET, AF_INET6}) {
    auto routes = listRoutes(family, linkNames);
    if (!routes) return routes.error();
    auto routed = meshRoutedNetworks(*routes, includedNames);
    record.Networks.insert(record.Networks.end(), routed.begin(), routed.end());
    step();
  }

  bool resolvectlAnswered = false;
  if (resolvedRunning()) {
    if (auto resolvectl = trustedTool("resolvectl")) {
      if (auto output = commandTimeout(std::chrono::seconds(3), *resolvectl, "", {"dns"})) {
        resolvectlAnswered = true;
        auto found = resolvectlAddresses(*output, includedIndexes);
        record.DNS.insert(record.DNS.end(), found.begin(), found.end());
      }
    }
    step();
  }

  std::string resolvConf;
  {
    UniqueFd fd(::open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error(std::string(kTextUnreadableResolvConf));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(std::string(kTextUnreadableResolvConf));
      if (n == 0) break;
      resolvConf.append(buf, static_cast<size_t>(n));
    }
  }
  if (!includedIndexes.empty() && !resolvectlAnswered) {
    auto nameservers = resolvConfNameservers(resolvConf);
    if (!nameservers) return nameservers.error();
    record.DNS.insert(record.DNS.end(), nameservers->begin(), nameservers->end());
  }

  if (auto normalized = record.normalize(); !normalized) return normalized.error();
  return record;
}

}  // namespace velnor
