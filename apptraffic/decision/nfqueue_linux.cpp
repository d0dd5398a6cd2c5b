#include "apptraffic/decision/nfqueue_linux.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apptraffic/decision/nfqueue_wire.h"

namespace velnor {
namespace {

constexpr int kReceiveBufferBytes = 1048576;
constexpr size_t kReceiveBatch = 16;

std::atomic<uint64_t> gBatches{0};
thread_local uint64_t tBatch = 0;

sockaddr_nl kernelAddress() {
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  return address;
}

}  // namespace

uint64_t queueReceiveBatch() { return tBatch; }

netfilterQueue::netfilterQueue(UniqueFd fd, uint16_t number) : fd_(std::move(fd)), number_(number) {}

netfilterQueue::~netfilterQueue() { close(); }

Outcome netfilterQueue::sendToKernel(std::span<const uint8_t> message) {
  const sockaddr_nl to = kernelAddress();
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return systemError(errno);
  return success();
}

Outcome netfilterQueue::configure(std::span<const uint8_t> attributes) {
  MutexLock lock(mu_);
  if (closed_.load()) return systemError(EBADF);
  ++sequence_;
  const std::vector<uint8_t> message = queueConfigMessage(number_, sequence_, attributes);
  if (Outcome sent = sendToKernel(message); !sent) return sent;

  std::vector<uint8_t> buffer(kConfigReceiveSize);
  sockaddr_nl from{};
  socklen_t fromLength = sizeof from;
  ssize_t received;
  do {
    received = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return systemError(errno);
  // Only the kernel acknowledges; anything another socket sent us is no answer.
  if (from.nl_pid != 0) return Error(std::string(kTextMissingNetfilterAcknowledgement));
  return walkQueueAcknowledgement(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(received)), sequence_);
}

Outcome netfilterQueue::verdict(uint32_t packetId, uint32_t verdict, uint32_t mark) {
  MutexLock lock(mu_);
  if (closed_.load()) return success();
  return sendToKernel(queueVerdictMessage(number_, packetId, verdict, mark));
}

bool netfilterQueue::sendVerdicts(std::span<const uint8_t> messages) {
  MutexLock lock(mu_);
  if (closed_.load()) return true;
  return sendToKernel(messages).ok();
}

uint64_t netfilterQueue::overruns() {
  MutexLock lock(mu_);
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof meminfo;
  if (closed_.load() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return meminfo[SK_MEMINFO_DROPS];
}

int netfilterQueue::receiveBufferBytes() {
  MutexLock lock(mu_);
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (closed_.load() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 0;
  return bytes;
}

void netfilterQueue::markStarted() {
  MutexLock lock(mu_);
  started_ = true;
}

asio::awaitable<void> netfilterQueue::serve(PacketHandler handler, QueueFailure onFailure) {
  const auto fail = [&](std::string_view text) {
    if (onFailure) onFailure(Error(std::string(text)));
  };
  // The loop receives on a descriptor of its own, which the reactor watches
  // and closes when the loop goes: closing the queue (and its socket
  // number) then never pulls the socket from under a receive.
  UniqueFd own;
  {
    MutexLock lock(mu_);
    if (closed_.load()) co_return;
    own = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  }
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor);
  asio::error_code assigned;
  if (own) socket.assign(own.get(), assigned);
  if (!own || assigned) {
    fail(kTextNetfilterQueueUnavailable);
    co_return;
  }
  const int receiving = own.release();

  // Packets arrive one per datagram. Every wake-up takes whatever has queued
  // up meanwhile (up to kReceiveBatch datagrams in one call) and answers it
  // with one send of all its verdicts: per packet, the kernel is then
  // entered about once instead of twice, and the thread sleeps and wakes
  // once per burst instead of once per packet. The buffers are touched only
  // as far as packets fill them.
  std::unique_ptr<uint8_t[]> buffers(new uint8_t[kReceiveBatch * kQueueReceiveSize]);
  std::array<iovec, kReceiveBatch> slices;
  std::array<mmsghdr, kReceiveBatch> datagrams;
  std::array<sockaddr_nl, kReceiveBatch> senders;
  std::vector<uint8_t> verdicts;
  verdicts.reserve(kReceiveBatch * kQueueVerdictSize);
  const std::function<bool(uint32_t, QueueVerdict)> collect = [this, &verdicts](uint32_t id, QueueVerdict decision) {
    const auto message = queueVerdictMessage(number_, id, decision.verdict, decision.mark);
    verdicts.insert(verdicts.end(), message.begin(), message.end());
    return true;
  };
  bool ended = false;
  while (!ended && !closed_.load()) {
    auto [waited] = co_await socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (closed_.load()) break;
    if (waited) {
      fail(kTextNetfilterQueueUnavailable);
      break;
    }
    // The reactor reports new arrivals only (edge-triggered): take batches
    // until one comes back short, which leaves the socket empty.
    for (;;) {
      for (size_t i = 0; i < kReceiveBatch; ++i) {
        slices[i] = iovec{buffers.get() + i * kQueueReceiveSize, kQueueReceiveSize};
        senders[i] = sockaddr_nl{};
        datagrams[i] = mmsghdr{};
        datagrams[i].msg_hdr.msg_name = &senders[i];
        datagrams[i].msg_hdr.msg_namelen = sizeof senders[i];
        datagrams[i].msg_hdr.msg_iov = &slices[i];
        datagrams[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = ::recvmmsg(receiving, datagrams.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (closed_.load()) {
        ended = true;
        break;
      }
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // The receive buffer overflowed (a burst while the handler was
        // busy): the packets that did not fit passed uncaptured (fail-open),
        // and the queue itself is fine. Reported only where
        // NETLINK_NO_ENOBUFS was refused; overruns() counts them either way.
        if (errno == ENOBUFS) continue;
        fail(kTextNetfilterQueueUnavailable);
        ended = true;
        break;
      }
      verdicts.clear();
      tBatch = gBatches.fetch_add(1, std::memory_order_relaxed) + 1;
      for (int i = 0; i < received && !closed_.load(); ++i) {
        const std::span<const uint8_t> datagram(static_cast<const uint8_t*>(slices[i].iov_base), datagrams[i].msg_len);
        if (answerQueueDatagram(datagram, senders[i].nl_pid, handler, collect) == queueDatagramEnd::truncated)
          fail(kTextTruncatedNetfilterMessage);
      }
      tBatch = 0;
      if (!verdicts.empty() && !sendVerdicts(verdicts)) {
        fail(kTextNetfilterVerdictFailed);
        ended = true;
        break;
      }
      if (static_cast<size_t>(received) < kReceiveBatch) break;
    }
  }
}

void netfilterQueue::run(PacketHandler handler, QueueFailure onFailure) {
  runThread_.store(std::this_thread::get_id());
  {
    asio::io_context io{1};
    {
      MutexLock lock(mu_);
      runner_ = &io;
    }
    asio::co_spawn(io, serve(std::move(handler), std::move(onFailure)), asio::detached);
    io.run();
    MutexLock lock(mu_);
    runner_ = nullptr;
  }  // the loop, if close() stopped it mid-wait, goes with its io_context
  {
    // A close() that did not wait (it came from this thread) left the socket
    // to us.
    MutexLock lock(mu_);
    if (closed_.load()) fd_.reset();
  }
  MutexLock lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void netfilterQueue::close() {
  bool wait;
  {
    MutexLock lock(mu_);
    closed_.store(true);
    if (runner_) runner_->stop();
    // run()'s caller may still be between its start and its receive loop;
    // the socket number stays ours until run() has ended.
    wait = started_;
    if (!wait) fd_.reset();
  }
  if (!wait || runThread_.load() == std::this_thread::get_id()) return;
  {
    MutexLock lock(doneMu_);
    while (!done_) doneMu_.wait(doneCv_);
  }
  MutexLock lock(mu_);
  fd_.reset();
}

Result<std::unique_ptr<netfilterQueue>> openNetfilterQueue(uint16_t number) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd) return errnoError(kTextOpenNetfilterQueue);
  const sockaddr_nl local = kernelAddress();  // port 0: the kernel assigns ours
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return systemError(errno);
  // SO_RCVBUF is capped by net.core.rmem_max (a few hundred KiB on stock
  // systems); the forced form is not, for a privileged caller.
  const int receiveBuffer = kReceiveBufferBytes;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // An overflow only loses the packets that did not fit (they pass, the
  // queue being fail-open). Without this the kernel would also mark the
  // socket congested and let everything pass until the backlog is read.
  const int noOverrunErrors = 1;
  (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_NO_ENOBUFS, &noOverrunErrors, sizeof noOverrunErrors);
  const timeval timeout{1, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return systemError(errno);

  auto queue = std::make_unique<netfilterQueue>(std::move(fd), number);
  if (Outcome bound = queue->configure(queueBindAttributes()); !bound) return bound.error();
  if (Outcome configured = queue->configure(queueParameterAttributes()); !configured) return configured.error();
  return queue;
}

}  // namespace velnor
