// Node protection on the packet path: 4096 merged port ranges of one address
// (the most a snapshot can hold), looked up per packet.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>

#include "apptraffic/routing/node_protection.h"
#include "tests/support/hex.h"

namespace velnor {
namespace {

using test::hex;

// Ranges 10i+1 .. 10i+5 for i below 4096: none adjacent, so none merge.
nodeProtectionSnapshot fullSnapshot() {
  nodeProtectionSnapshot s;
  s.runtimeId = hex(1, 32);
  s.revision = hex(2, 64);
  s.sequence = 1;
  s.nodes.push_back({hex(3, 64), {}});
  for (unsigned i = 0; i < kMaxNodeEndpoints; ++i) {
    auto port = static_cast<uint16_t>(10 * i + 1);
    s.nodes[0].endpoints.push_back({"203.0.113.7", port, "udp", static_cast<uint16_t>(port + 4)});
  }
  if (!validate(&s).ok() || s.endpointRanges() != kMaxNodeEndpoints) std::abort();
  return s;
}

const nodeProtectionSnapshot& snapshot() {
  static const nodeProtectionSnapshot s = fullSnapshot();
  return s;
}

void BM_PermitsHit(benchmark::State& state) {
  std::array<uint8_t, 4> address = {203, 0, 113, 7};
  uint16_t port = 20483;  // inside range 2048
  for (auto _ : state) benchmark::DoNotOptimize(permits(&snapshot(), address, port, 17));
}
BENCHMARK(BM_PermitsHit);

void BM_PermitsMissBetweenRanges(benchmark::State& state) {
  std::array<uint8_t, 4> address = {203, 0, 113, 7};
  uint16_t port = 20488;  // between ranges 2048 and 2049
  for (auto _ : state) benchmark::DoNotOptimize(permits(&snapshot(), address, port, 17));
}
BENCHMARK(BM_PermitsMissBetweenRanges);

void BM_PermitsMappedIPv6(benchmark::State& state) {
  std::array<uint8_t, 16> address{};
  ::inet_pton(AF_INET6, "::ffff:203.0.113.7", address.data());
  for (auto _ : state) benchmark::DoNotOptimize(permits(&snapshot(), address, 40951, 17));
}
BENCHMARK(BM_PermitsMappedIPv6);

void BM_PermitsOtherAddress(benchmark::State& state) {
  std::array<uint8_t, 4> address = {198, 51, 100, 1};
  for (auto _ : state) benchmark::DoNotOptimize(permits(&snapshot(), address, 443, 6));
}
BENCHMARK(BM_PermitsOtherAddress);

}  // namespace
}  // namespace velnor
