// The UDP relay's send of waiting datagrams to the core over loopback: one
// sendmmsg(2) message per datagram against runs of equal length sent as one
// segmented message (UDP_SEGMENT), which the kernel takes through its stack
// once and splits when it queues them at the receiving socket. 1,210-byte
// datagrams (1,200 bytes of payload behind an IPv4 request header), in
// batches of 1, 8 and 32 as the listener hands them over; a thread drains
// the receiving socket. Reported: datagrams per second and the sending
// thread's CPU time per datagram, which on loopback includes the receive
// path the kernel runs on its behalf.
// Arguments: send method (0 one message each, 1 segmented), batch size.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "apptraffic/base/fd.h"

namespace velnor {
namespace {

constexpr size_t kDatagram = 1210;
constexpr size_t kMaxBatch = 32;

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sendBatches(benchmark::State& state) {
  const bool segmented = state.range(0) == 1;
  const size_t batch = static_cast<size_t>(state.range(1));

  UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connected socket");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread drain([&] {
    std::vector<uint8_t> buffers(kMaxBatch * 2048);
    std::array<iovec, kMaxBatch> parts;
    std::array<mmsghdr, kMaxBatch> messages;
    while (!stop.load()) {
      pollfd p{receiver.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (size_t i = 0; i < kMaxBatch; ++i) {
        parts[i] = {buffers.data() + i * 2048, 2048};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(receiver.get(), messages.data(), kMaxBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) received.fetch_add(n);
    }
  });

  // Separate buffers, as the relay's queued datagrams are.
  std::vector<std::vector<uint8_t>> datagrams(batch, std::vector<uint8_t>(kDatagram, 'x'));
  std::array<iovec, kMaxBatch> parts;
  for (size_t i = 0; i < batch; ++i) parts[i] = {datagrams[i].data(), kDatagram};
  std::array<mmsghdr, kMaxBatch> messages{};
  struct alignas(cmsghdr) Segmentation {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  } segmentation;
  size_t count = 0;
  if (segmented && batch > 1) {
    messages[0].msg_hdr.msg_iov = parts.data();
    messages[0].msg_hdr.msg_iovlen = batch;
    messages[0].msg_hdr.msg_control = segmentation.bytes;
    messages[0].msg_hdr.msg_controllen = sizeof segmentation.bytes;
    cmsghdr* control = CMSG_FIRSTHDR(&messages[0].msg_hdr);
    control->cmsg_level = SOL_UDP;
    control->cmsg_type = UDP_SEGMENT;
    control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = kDatagram;
    std::memcpy(CMSG_DATA(control), &size, sizeof size);
    count = 1;
  } else {
    for (size_t i = 0; i < batch; ++i) {
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    count = batch;
  }

  long sent = 0;
  const double cpuBefore = threadCpuSeconds();
  for (auto _ : state) {
    for (size_t done = 0; done < count;) {
      const int n = ::sendmmsg(sender.get(), messages.data() + done, static_cast<unsigned>(count - done), 0);
      if (n <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      done += static_cast<size_t>(n);
    }
    sent += static_cast<long>(batch);
  }
  const double cpu = threadCpuSeconds() - cpuBefore;
  stop.store(true);
  drain.join();
  state.SetItemsProcessed(sent);
  state.counters["cpu_us_per_datagram"] = sent ? cpu / static_cast<double>(sent) * 1e6 : 0;
  state.counters["received_share"] = sent ? static_cast<double>(received.load()) / static_cast<double>(sent) : 0;
}

BENCHMARK(sendBatches)
    ->ArgNames({"segmented", "batch"})
    ->ArgsProduct({{0, 1}, {1, 8, 32}})
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
}  // namespace velnor
