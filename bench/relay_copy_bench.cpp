// The relay's copy loop, one direction of a relayed connection over loopback
// TCP: a plain buffered copy against splice(2) through a pipe, side by side
// in one run. A producer thread writes 64 MiB into the relay's source
// connection, the relay copies it to its destination connection, and a
// consumer thread reads it to the end. Reported: throughput and the relay
// thread's CPU time per GiB copied. The producer writes in chunks of 2 KiB,
// 16 KiB or 256 KiB with TCP_NODELAY, as a Go core does: small chunks leave
// many small segments in the relay's source socket, and splice(2) moves at
// most one pipe's worth of buffers (16) per call, one per segment, while a
// buffered read gathers 64 KiB whatever the segments.
// Arguments: copy method (0 buffered, 1 splice), producer chunk in bytes,
// splice pipe capacity in KiB (0: the system's default of 64 KiB).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apptraffic/base/fd.h"
#include "apptraffic/relay/relay_linux.h"
#include "tests/support/tcp_pair.h"

namespace velnor {
namespace {

constexpr size_t kTransfer = 64u << 20;

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_RelayCopy(benchmark::State& state) {
  const size_t chunkBytes = static_cast<size_t>(state.range(1));
  const auto method = static_cast<CopyMethod>(state.range(0));
  const size_t pipeBytes = static_cast<size_t>(state.range(2)) * 1024;
  RelayRuntime runtime(1);
  double relayCpu = 0;
  for (auto _ : state) {
    auto [producer, relayIn] = test::tcpPair();
    auto [relayOut, consumer] = test::tcpPair();
    if (!producer || !relayOut) std::abort();
    asio::io_context& io = runtime.next();
    RelayConnection::Socket in(io), out(io);
    in.assign(asio::ip::tcp::v4(), relayIn.release());
    out.assign(asio::ip::tcp::v4(), relayOut.release());
    auto from = runtime.adopt(std::move(in));
    auto to = runtime.adopt(std::move(out));

    std::promise<double> cpu;
    auto copied = cpu.get_future();
    asio::co_spawn(
        io,
        [from, to, method, pipeBytes, &cpu]() -> asio::awaitable<void> {
          const double start = threadCpuSeconds();
          auto ec = co_await copyStream(*from, *to, method, pipeBytes);
          double used = threadCpuSeconds() - start;
          if (ec) used = -1;
          asio::error_code ignored;
          to->socket().shutdown(asio::socket_base::shutdown_send, ignored);
          cpu.set_value(used);
        },
        asio::detached);

    int on = 1;
    ::setsockopt(producer.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread writer([fd = producer.get(), chunkBytes] {
      std::vector<char> chunk(chunkBytes, 'x');
      size_t left = kTransfer;
      while (left > 0) {
        ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        left -= static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::vector<char> sink(256 * 1024);
    size_t received = 0;
    ssize_t n;
    while ((n = ::read(consumer.get(), sink.data(), sink.size())) > 0) received += static_cast<size_t>(n);
    writer.join();
    const double used = copied.get();
    if (received != kTransfer || used < 0) {
      state.SkipWithError("copy lost bytes or failed");
      break;
    }
    relayCpu += used;
    from->close();
    to->close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  const double gib = static_cast<double>(state.iterations() * kTransfer) / (1u << 30);
  state.counters["relay_cpu_s_per_GiB"] = gib > 0 ? relayCpu / gib : 0;
}

BENCHMARK(BM_RelayCopy)
    ->ArgNames({"splice", "chunk", "pipe_KiB"})
    ->Args({static_cast<int>(CopyMethod::buffered), 2048, 0})
    ->Args({static_cast<int>(CopyMethod::buffered), 16384, 0})
    ->Args({static_cast<int>(CopyMethod::buffered), 262144, 0})
    ->ArgsProduct({{static_cast<int>(CopyMethod::splice)},
                   {2048, 16384, 262144},
                   {0, static_cast<int>(kSplicePipeBytes / 1024), 1024}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace velnor
