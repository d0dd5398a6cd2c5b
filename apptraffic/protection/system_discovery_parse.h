// Readers for what system protection discovery takes from tools and files:
// the route listing of ip, the resolver listing of resolvectl,
// /etc/resolv.conf, systemctl's unit properties and desktop entries. Pure
// text in, values or the fixed failure texts out.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apptraffic/base/result.h"
#include "apptraffic/protection/system_protection.h"

namespace velnor {

inline constexpr std::string_view kTextBadInterfaceAddress = "网卡地址或掩码无效";
inline constexpr std::string_view kTextBadMeshRoutes = "无法解析 Tervanet 路由";
inline constexpr std::string_view kTextUnreadableResolvConf = "无法读取系统 DNS";
inline constexpr std::string_view kTextBadNameserver = "系统 DNS 地址无法解析";
inline constexpr std::string_view kTextLocalResolver = "系统 DNS 使用本地解析服务，但无法确认上游服务器";

inline constexpr std::string_view kTextNoServiceUser = "无法确认 Syncthing 服务用户";
inline constexpr std::string_view kTextNoDesktopUser = "无法确认桌面用户安装目录";
inline constexpr std::string_view kTextNoSystemctl = "无法核验 Tervanet/RustDesk/Syncthing 服务安装信息";
inline constexpr std::string_view kTextUnknownServiceUnit = "受保护服务登记信息无法核验";
inline constexpr std::string_view kTextServiceIdentity = "受保护服务程序身份不符";
inline constexpr std::string_view kTextDesktopEntryAccess = "受保护客户端安装登记权限无效";
inline constexpr std::string_view kTextDesktopEntryDuplicate = "受保护客户端启动登记重复";
inline constexpr std::string_view kTextDesktopEntryPath = "受保护客户端路径无法核验";
inline constexpr std::string_view kTextProgramIdentity = "受保护程序的真实身份不符";
inline constexpr std::string_view kTextProgramAccess = "受保护服务程序权限无效";
inline constexpr std::string_view kTextProgramDirWritable = "受保护程序目录可被其他用户替换";
inline constexpr std::string_view kTextProgramDirOwner = "受保护程序目录属主无法核验";

// The last element of a slash-separated path, trailing slashes ignored
// ("." for an empty path, "/" for a path of slashes only).
std::string_view pathBase(std::string_view path);

// Whether the path's base name is `expected`, ignoring ASCII letter case.
bool baseNameIs(std::string_view path, std::string_view expected);

// One route of the kernel's routing tables as discovery sees it.
struct DiscoveredRoute {
  // None for the default route and for destinations that name no network.
  std::optional<netaddr::Prefix> destination;
  // The interface the route leaves through; empty when it names none (a
  // multipath or blackhole route).
  std::string dev;

  bool operator==(const DiscoveredRoute&) const = default;
};

// The routes of the JSON array of `ip -j route show table all`. Fails with
// kTextBadMeshRoutes when the output is not an array of objects or
// "dst"/"dev" are not strings.
Result<std::vector<DiscoveredRoute>> ipRouteListing(std::string_view output);

// Private networks routed through the mesh interface. `includedNames` maps
// each included interface name to whether it is the mesh interface; only
// routes through one flagged as mesh count.
std::vector<netaddr::Prefix> meshRoutedNetworks(const std::vector<DiscoveredRoute>& routes,
                                                const std::map<std::string, bool>& includedNames);

// meshRoutedNetworks of ipRouteListing(output).
Result<std::vector<netaddr::Prefix>> meshRouteNetworks(std::string_view output,
                                                       const std::map<std::string, bool>& includedNames);

// Resolver addresses from `resolvectl dns`: "Link N (name): ..." lines of an
// included interface index, and "Global..." lines once any interface is
// included. Words that are not addresses are ignored.
std::vector<netaddr::Address> resolvectlAddresses(std::string_view output, const std::set<int>& includedIndexes);

// The "nameserver" addresses of /etc/resolv.conf. Fails with
// kTextBadNameserver for an unreadable address and kTextLocalResolver for a
// loopback one.
Result<std::vector<netaddr::Address>> resolvConfNameservers(std::string_view content);

// The per-user Syncthing unit: "syncthing@" + the login name with every byte
// but ASCII letters, digits, "." and "_" written as "\xNN" + ".service".
std::string syncthingUserUnit(std::string_view userName);

// Reads `systemctl show UNIT... --property=Id,LoadState,ExecStart` for the
// requested units (unit -> expected program). Returns unit -> absolute
// executable path for every loaded unit; not-found units are skipped.
// Fails with kTextUnknownServiceUnit for a unit that was not asked for and
// kTextServiceIdentity for any other state, a missing or relative path or one
// naming another program.
Result<std::map<std::string, std::string>> protectedServiceExecutables(
    std::string_view output, const std::map<std::string, std::string>& units);

// The program a desktop entry starts: the single Exec= key of its
// "[Desktop Entry]" group, unquoted or up to its closing quote, first word
// only. Accepted when its base name is `expected` (any case) and it is either
// exactly `expected` or an absolute path. Fails with
// kTextDesktopEntryDuplicate for a second Exec= key in that group and with
// kTextDesktopEntryPath otherwise.
Result<std::string> desktopProtectedExecutable(std::string_view content, std::string_view expected);

}  // namespace velnor
