#include "apptraffic/decision/nfqueue_linux.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "apptraffic/decision/nfqueue_wire.h"

namespace velnor {
namespace {

constexpr int kReceiveBufferBytes = 1048576;

sockaddr_nl kernelAddress() {
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  return address;
}

}  // namespace

NetfilterQueue::NetfilterQueue(UniqueFd fd, uint16_t number) : fd_(std::move(fd)), number_(number) {}

NetfilterQueue::~NetfilterQueue() { close(); }

Outcome NetfilterQueue::sendToKernel(std::span<const uint8_t> message) {
  const sockaddr_nl to = kernelAddress();
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return systemError(errno);
  return success();
}

Outcome NetfilterQueue::configure(std::span<const uint8_t> attributes) {
  std::lock_guard lock(mu_);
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

Outcome NetfilterQueue::verdict(uint32_t packetId, uint32_t verdict, uint32_t mark) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return success();
  return sendToKernel(queueVerdictMessage(number_, packetId, verdict, mark));
}

uint64_t NetfilterQueue::overruns() {
  std::lock_guard lock(mu_);
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof meminfo;
  if (closed_.load() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return meminfo[SK_MEMINFO_DROPS];
}

int NetfilterQueue::receiveBufferBytes() {
  std::lock_guard lock(mu_);
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (closed_.load() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 0;
  return bytes;
}

void NetfilterQueue::markStarted() {
  std::lock_guard lock(mu_);
  started_ = true;
}

void NetfilterQueue::run(PacketHandler handler, QueueFailure onFailure) {
  runThread_.store(std::this_thread::get_id());
  const auto fail = [&](std::string_view text) {
    if (onFailure) onFailure(Error(std::string(text)));
  };
  const std::function<bool(uint32_t, QueueVerdict)> send = [this](uint32_t id, QueueVerdict decision) {
    return verdict(id, decision.verdict, decision.mark).ok();
  };
  std::vector<uint8_t> buffer(kQueueReceiveSize);
  while (!closed_.load()) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (closed_.load()) break;
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // The receive buffer overflowed (a burst while the handler was busy):
      // the packets that did not fit passed uncaptured (fail-open), and the
      // queue itself is fine. Reported only where NETLINK_NO_ENOBUFS was
      // refused; overruns() counts them either way.
      if (errno == ENOBUFS) continue;
      fail(kTextNetfilterQueueUnavailable);
      break;
    }
    const queueDatagramEnd end = answerQueueDatagram(
        std::span<const uint8_t>(buffer.data(), static_cast<size_t>(received)), from.nl_pid, handler, send);
    if (end == queueDatagramEnd::truncated) {
      fail(kTextTruncatedNetfilterMessage);
    } else if (end == queueDatagramEnd::verdictFailed) {
      fail(kTextNetfilterVerdictFailed);
      break;
    }
  }
  {
    // A close() that did not wait (it came from this thread) left the socket
    // to us.
    std::lock_guard lock(mu_);
    if (closed_.load()) fd_.reset();
  }
  std::lock_guard lock(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void NetfilterQueue::close() {
  bool wait;
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
    // While a receive may be running, its socket number must stay ours:
    // closing it now could hand the number to another socket mid-receive.
    wait = started_;
    if (!wait) fd_.reset();
  }
  if (!wait || runThread_.load() == std::this_thread::get_id()) return;
  {
    std::unique_lock lock(doneMu_);
    doneCv_.wait(lock, [this] { return done_; });
  }
  std::lock_guard lock(mu_);
  fd_.reset();
}

Result<std::unique_ptr<NetfilterQueue>> openNetfilterQueue(uint16_t number) {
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

  auto queue = std::make_unique<NetfilterQueue>(std::move(fd), number);
  if (Outcome bound = queue->configure(queueBindAttributes()); !bound) return bound.error();
  if (Outcome configured = queue->configure(queueParameterAttributes()); !configured) return configured.error();
  return queue;
}

}  // namespace velnor
