// What the core-port owner check adds to each dial to the core, with a few
// and with many other listeners on the machine: one sock_diag dump of the
// listening TCP sockets (the fallback), and the exact lookup of the core's
// end of the connection that each dial makes first; next to the loopback
// connect they follow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "apptraffic/base/fd.h"
#include "apptraffic/relay/core_listener_linux.h"

namespace {

using velnor::UniqueFd;

// A listener on 127.0.0.1 at a kernel-chosen port; the port.
uint16_t listenLoopback(std::vector<UniqueFd>& keep) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4096) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return 0;
  keep.push_back(std::move(fd));
  return ntohs(a.sin_port);
}

void BM_CoreListenerCheck(benchmark::State& state) {
  std::vector<UniqueFd> keep;
  const uint16_t core = listenLoopback(keep);
  for (int64_t i = 0; i < state.range(0); ++i) listenLoopback(keep);
  for (auto _ : state) {
    auto checked = velnor::checkCoreListener(core, ::getuid());
    if (!checked) state.SkipWithError(checked.error().text().c_str());
  }
}
BENCHMARK(BM_CoreListenerCheck)->Arg(0)->Arg(64)->Arg(512);

void BM_CoreConnectionCheck(benchmark::State& state) {
  std::vector<UniqueFd> keep;
  const uint16_t core = listenLoopback(keep);
  for (int64_t i = 0; i < state.range(0); ++i) listenLoopback(keep);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(core);
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return state.SkipWithError("connect");
  UniqueFd accepted(::accept4(keep[0].get(), nullptr, nullptr, SOCK_CLOEXEC));
  for (auto _ : state) {
    auto checked = velnor::checkCoreConnection(c.get(), core, ::getuid());
    if (!checked) state.SkipWithError(checked.error().text().c_str());
  }
}
BENCHMARK(BM_CoreConnectionCheck)->Arg(0)->Arg(64)->Arg(512);

// The connect to the core that every dial makes anyway, for scale.
void BM_LoopbackConnect(benchmark::State& state) {
  std::vector<UniqueFd> keep;
  const uint16_t core = listenLoopback(keep);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(core);
  for (auto _ : state) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect");
    UniqueFd accepted(::accept4(keep[0].get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
}
BENCHMARK(BM_LoopbackConnect);

}  // namespace
