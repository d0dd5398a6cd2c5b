// VelnorAppTraffic: the privileged capture helper of one desktop user.
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio.hpp>

#include "apptraffic/base/build_info.h"
#include "apptraffic/base/command_line.h"
#include "apptraffic/routing/config.h"
#include "apptraffic/base/control_lock.h"
#include "apptraffic/service/control_server_linux.h"
#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/capture/recovery_linux.h"
#include "apptraffic/base/result.h"
#include "apptraffic/service/stop_mode_linux.h"

namespace velnor {
namespace {

constexpr uint64_t kMaxUid = 4294967295ULL;

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The shutdown signals are blocked before anything of the helper runs, so
// every thread it starts inherits the mask and none of them ever takes the
// default action (death, with capture, socket or lock left behind). They wait
// pending until the signal task reads them; one that comes during start-up
// or during the shutdown's own clean-up changes nothing but the end.
// Programs the helper starts get an empty mask (tool_runner_linux).
__attribute__((constructor(101))) void blockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

Outcome checkPkexecUid(uint64_t uid) {
  const char* env = std::getenv("PKEXEC_UID");
  if (env == nullptr || *env == '\0') return success();
  if (std::string(env) != std::to_string(uid)) return Error("授权用户与目标用户不一致");
  return success();
}

// Removes a socket left by an earlier helper; anything else at the path is
// not ours to remove.
Outcome clearSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return success();
    return errnoError("lstat " + path);
  }
  if (!S_ISSOCK(st.st_mode)) return Error("控制路径已被其他文件占用");
  if (::unlink(path.c_str()) != 0) return errnoError("remove " + path);
  return success();
}

Outcome serveUser(uint32_t uid, pid_t hostPid) {
  const sigset_t shutdownSet = shutdownSignals();
  UniqueFd signalFd(::signalfd(-1, &shutdownSet, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd) return errnoError("signalfd");
  auto host = readHost(hostPid);
  if (!host) return host.error();
  if (host->uid != uid) return Error("宿主进程用户不匹配");
  const std::string socketPath = controlSocketPath(uid);
  auto lock = lockUser(uid);
  if (!lock) return lock.error();
  // Capture left by an earlier helper of this user goes before anything is
  // served; what cannot be removed safely keeps this helper from starting.
  if (auto recovered = StartupRecovery(uid); !recovered) return recovered;

  // Holding the lock, no other helper of this user is between bind and
  // rename: temporary names of this user are leftovers of one that died.
  removeStaleControlTemporaries(socketPath);
  if (auto cleared = clearSocketPath(socketPath); !cleared) return cleared;
  auto listenFd = listenControlSocket(socketPath, uid);
  if (!listenFd) return listenFd.error();

  asio::io_context io;
  asio::local::stream_protocol::acceptor listener(io);
  listener.assign(asio::local::stream_protocol(), listenFd->release());

  auto engine = NewEngine(hostPid, uid);
  if (!engine) return engine.error();
  checkDirectoryRulesAs(static_cast<uid_t>(uid));

  asio::thread_pool blocking(1);
  controlServer server(io, blocking, std::move(*engine), *host);
  Outcome result = success();
  {
    asio::co_spawn(io, server.monitorHost(), asio::detached);
    // The signal task reads the blocked signals from their descriptor.
    asio::posix::stream_descriptor signals(io, signalFd.release());
    signalfd_siginfo caught{};
    signals.async_read_some(asio::buffer(&caught, sizeof caught), [&](const std::error_code& ec, size_t n) {
      if (!ec && n == sizeof caught) server.finish();
    });
    server.onDone([&] {
      signals.cancel();
      std::error_code ignored;
      listener.close(ignored);
    });
    asio::co_spawn(io, server.acceptLoop(listener), [&](std::exception_ptr) { io.stop(); });
    io.run();
    if (!server.finished()) result = Error("控制通道停止接收");
    // Leaving this scope cancels the signal subscription first.
  }
  if (auto down = server.shutdown(socketPath); !down) result = down;
  blocking.join();
  std::error_code ignored;
  listener.close(ignored);
  return result;
}

Outcome run(const CommandLine& args) {
  if (!args.positional.empty() || ::geteuid() != 0 || args.uid == 0 || args.uid > kMaxUid)
    return Error("需要管理员权限和有效的非 root 桌面用户");
  if (auto checked = checkPkexecUid(args.uid); !checked) return checked;
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  if (args.stop) return stopRunning(static_cast<uint32_t>(args.uid));
  return serveUser(static_cast<uint32_t>(args.uid), static_cast<pid_t>(args.hostPid));
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  (void)velnor::buildInfo();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = velnor::parseCommandLine(args);
  const std::string program = argc > 0 ? argv[0] : "VelnorAppTraffic";
  switch (parsed.outcome) {
    case velnor::ParsedCommandLine::Outcome::Help:
      std::fputs(velnor::usageText(program).c_str(), stderr);
      return 0;
    case velnor::ParsedCommandLine::Outcome::Usage:
      std::fprintf(stderr, "%s\n%s", parsed.problem.c_str(), velnor::usageText(program).c_str());
      return 2;
    case velnor::ParsedCommandLine::Outcome::Run:
      break;
  }
  auto result = velnor::run(parsed.args);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
