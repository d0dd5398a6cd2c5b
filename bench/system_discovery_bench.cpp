// One full protection discovery as the discovery watcher runs it every 2
// seconds, on a machine laid out in private namespaces: a few hardware-backed
// and virtual interfaces, a mesh interface with routes, resolvectl answering,
// and protected programs installed as a service, through desktop entries and
// in a program directory. systemctl and resolvectl are stand-ins at their
// trusted paths (the project's fixture program when built, else a shell
// script). Needs root; the machine itself is not changed.
//
// Also: the per-flow protection test with a full record.
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "apptraffic/protection/system_discovery_linux.h"
#include "apptraffic/protection/system_protection.h"
#include "apptraffic/base/tool_runner_linux.h"
#include "tests/apptraffic/system_sandbox_files.h"

namespace {

using namespace velnor;
namespace files = velnor::sysprot_test;

constexpr uint32_t kUid = 4300;
const std::string kHome = "/home/bench";

int runIp(const std::string& ip, const std::vector<std::string>& args) {
  auto r = commandTimeout(std::chrono::seconds(3), ip, "", args);
  return r ? 0 : 1;
}

void standIn(const std::string& path, const std::string& out) {
  std::string name = path.substr(path.rfind('/') + 1);
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
  std::string fixture = exe.substr(0, exe.rfind("/bench/")) + "/tests/fixtures/sysprot_stand_in";
  if (::access(fixture.c_str(), X_OK) == 0) {
    files::installProgram(fixture, path);
  } else {
    files::writeFileAt(path, "#!/bin/sh\ncat /run/velnor-stand-in/" + name + ".out\n", 0755);
  }
  files::writeFileAt("/run/velnor-stand-in/" + name + ".out", out);
}

// Lays out the machine; returns the ip tool's path, or an error text.
std::optional<std::string> layOut(std::string& error) {
  if (::geteuid() != 0) {
    error = "needs root (runs in private namespaces)";
    return std::nullopt;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = "cannot enter private namespaces";
    return std::nullopt;
  }
  static files::SystemScope scope;
  files::standardDiscoveryLayout();
  auto ip = trustedTool("ip");
  if (!ip) {
    error = ip.error().text();
    return std::nullopt;
  }

  // The desktop user.
  std::string passwd = files::readFileAt("/etc/passwd");
  files::writeFileAt("/etc/passwd", passwd + "bench:x:4300:4300::" + kHome + ":/bin/sh\n");
  files::makeDir(kHome, 0755, kUid, kUid);

  // Interfaces: two hardware-backed ones (one as a bridge port), a docker
  // style bridge, a macvlan, the mesh interface and its routes.
  const std::vector<std::vector<std::string>> commands = {
      {"link", "add", "hw0", "type", "veth", "peer", "name", "hw0-p"},
      {"link", "add", "hw1", "type", "veth", "peer", "name", "hw1-p"},
      {"link", "add", "vp0", "type", "veth", "peer", "name", "vp0-p"},
      {"link", "add", "tervanet0", "type", "veth", "peer", "name", "tervanet0-p"},
      {"link", "add", "br-lan", "type", "bridge"},
      {"link", "add", "docker0", "type", "bridge"},
      {"link", "set", "hw1", "master", "br-lan"},
      {"link", "set", "vp0", "master", "docker0"},
      {"link", "add", "mv0", "link", "hw0", "type", "macvlan"},
      {"link", "set", "hw0", "up"},
      {"link", "set", "hw1", "up"},
      {"link", "set", "vp0", "up"},
      {"link", "set", "br-lan", "up"},
      {"link", "set", "docker0", "up"},
      {"link", "set", "mv0", "up"},
      {"link", "set", "tervanet0", "up"},
      {"addr", "add", "192.168.1.20/24", "dev", "hw0"},
      {"addr", "add", "fd00:1::5/64", "dev", "hw0", "nodad"},
      {"addr", "add", "10.10.0.1/16", "dev", "br-lan"},
      {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
      {"addr", "add", "192.168.50.2/24", "dev", "mv0"},
      {"addr", "add", "100.64.1.5/10", "dev", "tervanet0"},
      {"route", "add", "10.20.0.0/16", "dev", "tervanet0"},
      {"route", "add", "8.8.8.0/24", "dev", "tervanet0"},
      {"-6", "route", "add", "fd7a:115c::/48", "dev", "tervanet0"},
  };
  for (const auto& c : commands) {
    if (runIp(*ip, c) != 0) {
      error = "ip command failed";
      return std::nullopt;
    }
  }
  files::markHardwareInterfaces({"hw0", "hw1"});

  // Protected programs: the mesh daemon and RustDesk as services, the tray
  // client through a user desktop entry, Syncthing in the user's bin.
  files::writeFileAt("/usr/sbin/tervanetd", "#!/bin/sh\n", 0755);
  files::writeFileAt("/usr/bin/rustdesk", "#!/bin/sh\n", 0755);
  files::writeFileAt("/usr/bin/syncthingtray", "#!/bin/sh\n", 0755);
  files::writeFileAt("/etc/systemd/system/tervanetd.service", "[Service]\n");
  files::writeFileAt("/usr/lib/systemd/system/rustdesk.service", "[Service]\n");
  files::writeFileAt("/usr/share/applications/rustdesk.desktop", "[Desktop Entry]\nName=RustDesk\nExec=rustdesk %u\n");
  files::makeDir(kHome + "/.local/share/applications", 0755, kUid, kUid);
  files::writeFileAt(kHome + "/.local/share/applications/syncthingtray.desktop",
                     "[Desktop Entry]\nName=Syncthing Tray\nExec=/usr/bin/syncthingtray\n", 0644, kUid, kUid);
  files::makeDir(kHome + "/bin", 0755, kUid, kUid);
  files::writeFileAt(kHome + "/bin/syncthing", "#!/bin/sh\n", 0755, kUid, kUid);
  auto loaded = [](const std::string& path) {
    return "LoadState=loaded\nExecStart={ path=" + path + " ; argv[]=" + path +
           " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n";
  };
  standIn("/usr/bin/systemctl", "Id=tervanetd.service\n" + loaded("/usr/sbin/tervanetd") + "\nId=rustdesk.service\n" +
                                    loaded("/usr/bin/rustdesk") +
                                    "\nId=syncthing.service\nLoadState=not-found\nExecStart=\n"
                                    "\nId=syncthing@bench.service\nLoadState=not-found\nExecStart=\n");
  files::mkdirs("/run/systemd/resolve");  // systemd-resolved runs
  standIn("/usr/bin/resolvectl",
          "Global: 1.1.1.1\nLink 2 (hw0): 192.168.1.1 fe80::1%hw0\nLink 9 (docker0): 172.17.0.53\n");
  return *ip;
}

struct Machine {
  std::optional<std::string> ip;  // the ip tool's path once laid out
  std::string error;
};

// The machine, laid out once for every benchmark of the program.
const Machine& laidOutMachine() {
  static const Machine machine = [] {
    Machine m;
    m.ip = layOut(m.error);
    return m;
  }();
  return machine;
}

void BM_FullDiscovery(benchmark::State& state) {
  const Machine& machine = laidOutMachine();
  if (!machine.ip) {
    state.SkipWithError(machine.error.c_str());
    return;
  }
  size_t networks = 0, programs = 0;
  for (auto _ : state) {
    auto record = discoverProtection(kUid);
    if (!record) {
      state.SkipWithError(record.error().text().c_str());
      return;
    }
    networks = record->Networks.size();
    programs = record->Programs.size();
    benchmark::DoNotOptimize(record);
  }
  state.counters["networks"] = static_cast<double>(networks);
  state.counters["programs"] = static_cast<double>(programs);
}
BENCHMARK(BM_FullDiscovery)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The route part of one discovery, both families: read in process over
// rtnetlink (as discovery does) against starting `ip -j route show table all`
// and reading its listing (as it did before).
void BM_RoutesInProcess(benchmark::State& state) {
  const Machine& machine = laidOutMachine();
  if (!machine.ip) {
    state.SkipWithError(machine.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (uint8_t family : {AF_INET, AF_INET6}) {
      auto routes = kernelRoutes(family);
      if (!routes) {
        state.SkipWithError(routes.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(routes);
    }
  }
}
BENCHMARK(BM_RoutesInProcess)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RoutesThroughTheIpProgram(benchmark::State& state) {
  const Machine& machine = laidOutMachine();
  if (!machine.ip) {
    state.SkipWithError(machine.error.c_str());
    return;
  }
  for (auto _ : state) {
    for (const char* family : {"-4", "-6"}) {
      auto output = commandTimeout(std::chrono::seconds(3), *machine.ip, "", {family, "-j", "route", "show", "table", "all"});
      if (!output) {
        state.SkipWithError(output.error().text().c_str());
        return;
      }
      auto routes = ipRouteListing(*output);
      benchmark::DoNotOptimize(routes);
    }
  }
}
BENCHMARK(BM_RoutesThroughTheIpProgram)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PermitsWithAFullRecord(benchmark::State& state) {
  systemProtection record;
  for (int i = 0; i < 512; ++i)
    record.Networks.push_back(
        netaddr::Prefix(netaddr::Address::v4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0}), 24));
  (void)record.normalize();
  const uint8_t destination[] = {203, 0, 113, 9};  // in no network: the whole list is scanned
  for (auto _ : state) {
    bool protectedFlow = permits(&record, std::span<const uint8_t>(destination), 6, 40000, 443);
    benchmark::DoNotOptimize(protectedFlow);
  }
}
BENCHMARK(BM_PermitsWithAFullRecord);

}  // namespace
