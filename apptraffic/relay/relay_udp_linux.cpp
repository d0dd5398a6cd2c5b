#include "apptraffic/relay/relay_udp_linux.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/decision/owner_recheck_linux.h"

namespace velnor {

// The sockets of a session. Only its coroutines and handlers posted to its
// executor hold them, so they go away with the io_context at the latest,
// never after it.
struct udpSessionIO {
  explicit udpSessionIO(const asio::io_context::executor_type& executor) : core(executor), wake(executor, 1) {}

  void closeAll() {
    closed = true;
    asio::error_code ignored;
    core.close(ignored);
    for (auto& reply : replies) reply->close(ignored);
    wake.cancel();
  }

  asio::ip::udp::socket core;  // connected to the core's relay endpoint
  bool segmentation = true;    // sends runs of datagrams as one (UDP_SEGMENT)
  // The run task sleeps on it while the queue is empty. One waiting wake is
  // enough (the task takes the whole queue); unlike a timer it costs the
  // reactor no system call.
  asio::experimental::channel<void(asio::error_code, bool)> wake;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> replies;
  bool closed = false;
};

namespace {

using namespace asio::experimental::awaitable_operators;

struct endpointHash {
  size_t operator()(const udpEndpoint& e) const noexcept {
    size_t h = e.port;
    for (uint8_t b : e.address.bytes()) h = h * 131 + b;
    return h;
  }
};

asio::ip::udp::endpoint asioEndpoint(const udpEndpoint& e) { return {toAsio(e.address), e.port}; }

// What a send with UDP_SEGMENT fails with where the kernel, the route or the
// device cannot segment (too old a kernel, no checksum offload, IPsec).
bool udpSegmentationRefused(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// Writes one datagram within the write limit. Datagram sockets rarely block,
// so the time-out is armed only when the first attempt would.
asio::awaitable<bool> sendWithin(asio::ip::udp::socket& socket, std::span<const uint8_t> bytes) {
  asio::error_code ec;
  for (;;) {
    socket.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return !ec;
    asio::steady_timer limit(socket.get_executor());
    limit.expires_after(kUdpWriteLimit);
    auto ready = co_await (socket.async_wait(asio::socket_base::wait_write, kTupleAwaitable) ||
                           limit.async_wait(kTupleAwaitable));
    if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return false;
  }
}

// The receive buffer of the calling I/O thread. Sessions and reply sockets
// receive into it only after their socket became readable, and are done with
// the datagram before they next suspend, so one buffer per thread serves them
// all: a buffer of their own each (1,024 sessions with up to 16 reply sockets)
// would hold over a GiB outside the UDP memory budget.
std::span<uint8_t> threadReceiveBuffer() {
  thread_local const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kUdpReceiveBuffer]);
  return {buffer.get(), kUdpReceiveBuffer};
}

// One datagram in the thread's receive buffer; none (`received` false) when
// it went to another reader first or the wait failed (`ec`).
struct ReceivedDatagram {
  asio::error_code ec;
  bool received = false;
  std::span<const uint8_t> bytes;
};

// Waits until `socket` (non-blocking) is readable, then receives one datagram
// into the thread's buffer.
asio::awaitable<ReceivedDatagram> receiveReady(asio::ip::udp::socket& socket) {
  auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, kTupleAwaitable);
  if (waited) co_return ReceivedDatagram{waited};
  const std::span<uint8_t> buffer = threadReceiveBuffer();
  asio::error_code ec;
  const size_t n = socket.receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return ReceivedDatagram{};
  if (ec) co_return ReceivedDatagram{ec};
  co_return ReceivedDatagram{ec, true, buffer.first(n)};
}

// Sends a datagram that sits in the thread's receive buffer: at once when the
// socket takes it, else from a copy charged to `memory` while the send waits
// (dropped, and counted, when the budget has no room).
asio::awaitable<bool> sendFromReceiveBuffer(RelayEvents& engine, asio::ip::udp::socket& socket,
                                            std::span<const uint8_t> datagram,
                                            const std::shared_ptr<udpMemoryScope>& memory) {
  asio::error_code ec;
  socket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return !ec;
  auto reservation = memory ? memory->reserve(datagram.size()) : std::nullopt;
  if (!reservation) {
    engine.addDropped();
    co_return true;
  }
  std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
  std::memcpy(copy.get(), datagram.data(), datagram.size());
  co_return co_await sendWithin(socket, {copy.get(), datagram.size()});
}

// A non-blocking datagram socket, close-on-exec.
asio::error_code openDatagram(asio::ip::udp::socket& socket, bool ipv4) {
  asio::error_code ec;
  openCloseOnExec(socket, ipv4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) socket.non_blocking(true, ec);
  return ec;
}

// Waits until the socket takes more, within the write limit.
asio::awaitable<bool> writableWithin(asio::ip::udp::socket& socket) {
  asio::steady_timer limit(socket.get_executor());
  limit.expires_after(kUdpWriteLimit);
  auto ready = co_await (socket.async_wait(asio::socket_base::wait_write, kTupleAwaitable) ||
                         limit.async_wait(kTupleAwaitable));
  co_return ready.index() == 0 && !std::get<0>(std::get<0>(ready));
}

// Opens a datagram socket of `network` with the relay's option hook.
Result<std::shared_ptr<asio::ip::udp::socket>> openSocket(const asio::io_context::executor_type& executor,
                                                           bool ipv4, const SocketHook& hook) {
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  asio::error_code ec = openDatagram(*socket, ipv4);
  if (ec) return systemError(ec);
  if (auto r = hook(socket->native_handle(), ipv4 ? "udp4" : "udp6"); !r) return r.error();
  socket->non_blocking(true, ec);
  if (ec) return systemError(ec);
  return socket;
}

}  // namespace

// ---------------------------------------------------------------------------
// Session

namespace {

// Sessions alive in this process. When the last one goes, the heap pages
// that held its datagrams and buffers go back to the system: a flood of
// sessions must not leave the helper at its peak size.
std::atomic<size_t> liveSessions{0};

}  // namespace

udpSession::udpSession(FlowTable& flows, RelayEvents& engine, RelayRuntime& runtime,
                       asio::io_context::executor_type executor, Params params)
    : flows_(flows),
      engine_(engine), runtime_(runtime), executor_(std::move(executor)), p_(std::move(params)) {
  queue_.reserve(kUdpQueueCapacity);
  liveSessions.fetch_add(1);
}

udpSession::~udpSession() {
  queue_.clear();
  if (liveSessions.fetch_sub(1) == 1) ::malloc_trim(0);
}

void udpSession::start() {
  asio::co_spawn(executor_, [self = shared_from_this()]() { return self->run(); }, asio::detached);
}

bool udpSession::enqueue(std::span<const uint8_t> payload) {
  MutexLock lock(mu_);
  if (closed_ || payload.size() > udpLargestPayload || queue_.size() >= kUdpQueueCapacity || !p_.memory) return false;
  auto reservation = p_.memory->reserve(payload.size() + udpHeadroom);
  if (!reservation) return false;
  bufferedUDPDatagram datagram;
  datagram.size = payload.size() + udpHeadroom;
  datagram.data.reset(new uint8_t[datagram.size]);
  std::memcpy(datagram.data.get() + udpHeadroom, payload.data(), payload.size());
  datagram.reservation = std::move(*reservation);
  queue_.push_back(std::move(datagram));
  if (!wakePosted_ && !executor_.context().stopped()) {
    if (auto io = io_.lock()) {
      wakePosted_ = true;
      asio::post(executor_, [self = shared_from_this(), io] {
        {
          MutexLock lock(self->mu_);
          self->wakePosted_ = false;
        }
        io->wake.try_send(asio::error_code(), true);
      });
    }
  }
  return true;
}

size_t udpSession::queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

bool udpSession::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool udpSession::addControl(const Connection& control) {
  MutexLock lock(mu_);
  if (closed_) return false;
  control_ = control;
  return true;
}

void udpSession::close() {
  std::call_once(once_, [this] {
    Connection control;
    std::shared_ptr<udpSessionIO> io;
    std::vector<bufferedUDPDatagram> drained;
    {
      MutexLock lock(mu_);
      closed_ = true;
      control = std::move(control_);
      io = io_.lock();
      drained.swap(queue_);
      for (auto& datagram : drained) datagram.reservation.release();
    }
    drained.clear();
    // Closing the sockets ends the control watch, the reply loop and the
    // transparent readers; the run task wakes and sees the session closed.
    flows_.untrack(control);
    // A runtime that is shutting down destroys the sockets with the tasks
    // that hold them; nothing may be handed to it any more.
    if (io && !executor_.context().stopped()) asio::post(executor_, [io] { io->closeAll(); });
    auto self = shared_from_this();
    flows_.withFlows([&](FlowTable::View& view) {
      auto it = view.udp.find(p_.flow);
      if (it != view.udp.end() && it->second == self) view.udp.erase(it);
    });
  });
}

bool udpSession::valid() {
  // The engine's side first: it also yields the decision's held process
  // directory, through which the owner is re-checked with two lookups
  // instead of a full /proc walk.
  auto self = shared_from_this();
  std::shared_ptr<const ownerRecheck> recheck;
  const bool current = flows_.withFlows([&](FlowTable::View& view) {
    if (!view.active || view.paused || view.generation != p_.generation) return false;
    auto session = view.udp.find(p_.flow);
    if (session == view.udp.end() || session->second != self) return false;
    auto decision = view.flows.find(p_.flow);
    if (decision == view.flows.end() || decision->second->owner != p_.owner || decision->second->route != p_.route)
      return false;
    recheck = decision->second->recheck;
    return true;
  });
  return current && (recheck ? recheck->valid(p_.owner) : p_.owner.valid());
}

asio::awaitable<void> udpSession::run() {
  auto self = shared_from_this();
  struct CloseOnExit {
    udpSession* session;
    ~CloseOnExit() { session->close(); }
  } closeOnExit{this};

  auto io = std::make_shared<udpSessionIO>(executor_);
  {
    MutexLock lock(mu_);
    if (closed_) co_return;
    io_ = io;
  }

  // The association: UDP ASSOCIATE for 0.0.0.0 port 0, as the application's
  // own address is not known to the core.
  auto dial = co_await dialSOCKS(flows_, engine_, p_.context, p_.bypassMark, p_.snapshot, kSocksCommandUdpAssociate,
                                 socksAddress(netaddr::Address::v4({0, 0, 0, 0}), 0), p_.route, p_.generation);
  if (!dial) {
    if (!p_.context->cancelled()) flows_.recordDiagnosticError(p_.diagnosticID, std::string(kTextUdpAssociateFailed));
    co_return;
  }
  if (!addControl(dial->connection)) {
    flows_.untrack(dial->connection);
    co_return;
  }
  const netaddr::Address bound = dial->boundAddress;
  if (!bound.isLoopback() || dial->boundPort == 0) {
    flows_.recordDiagnosticError(p_.diagnosticID, std::string(kTextUdpBoundInvalid));
    co_return;
  }

  // The socket to the core's relay endpoint: IPv4 only, as the core listens
  // on 127.0.0.1.
  {
    asio::error_code ec = openDatagram(io->core, true);
    bool ok = !ec && socketControl(p_.bypassMark, false, false)(io->core.native_handle(), "udp4").ok();
    if (ok) io->core.non_blocking(true, ec);
    if (ok && !ec) io->core.connect(asio::ip::udp::endpoint(toAsio(bound), dial->boundPort), ec);
    if (!ok || ec) {
      if (!p_.context->cancelled()) flows_.recordDiagnosticError(p_.diagnosticID, std::string(kTextUdpConnectFailed));
      co_return;
    }
  }
  if (closed() || io->closed) co_return;

  asio::co_spawn(executor_, watchControl(dial->connection), asio::detached);
  asio::co_spawn(executor_, readReplies(io), asio::detached);

  const std::vector<uint8_t> header = socksUDPRequestHeader({p_.flow.destination, p_.flow.destinationPort});
  // Everything that waits is taken at once: the queue and the batch trade
  // their storage, so neither ever allocates again.
  std::vector<bufferedUDPDatagram> batch;
  batch.reserve(kUdpQueueCapacity);
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_) co_return;
      batch.swap(queue_);
    }
    if (!batch.empty()) {
      if (!co_await sendDatagrams(*io, header, batch)) co_return;
      continue;
    }
    // Nothing suspends between the look at the queue and this wait, and a
    // wake is posted to this same thread, so none is lost.
    co_await io->wake.async_receive(kTupleAwaitable);
    if (io->closed) co_return;
  }
}

asio::awaitable<bool> udpSession::sendDatagrams(udpSessionIO& io, std::span<const uint8_t> header,
                                                std::vector<bufferedUDPDatagram>& batch) {
  // The reservations go back with the batch on every way out. One validity
  // check covers the batch: its datagrams were all waiting at this moment.
  struct ClearOnExit {
    std::vector<bufferedUDPDatagram>& batch;
    ~ClearOnExit() { batch.clear(); }
  } clearOnExit{batch};
  if (!valid()) co_return false;

  std::array<iovec, kUdpQueueCapacity> parts;
  std::array<size_t, kUdpQueueCapacity> lengths;
  size_t count = 0;
  for (auto& datagram : batch) {
    const size_t payload = datagram.size - udpHeadroom;
    if (header.size() + payload > udpLargestRequest) {
      engine_.addDropped();
      continue;
    }
    // The header ends where the payload begins; the payload is not copied.
    uint8_t* start = datagram.data.get() + udpHeadroom - header.size();
    std::memcpy(start, header.data(), header.size());
    lengths[count] = header.size() + payload;
    parts[count] = {start, lengths[count]};
    ++count;
  }

  struct alignas(cmsghdr) Segmentation {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Segmentation, kUdpQueueCapacity> segmentation;
  std::array<mmsghdr, kUdpQueueCapacity> messages;
  std::array<size_t, kUdpQueueCapacity> firstPart;  // of each message
  size_t messageCount = 0;
  const auto build = [&](size_t from) {
    messageCount = 0;
    for (size_t i = from; i < count;) {
      const size_t j = io.segmentation ? i + udpSegmentRun({lengths.data() + i, count - i}) : i + 1;
      mmsghdr& message = messages[messageCount];
      message = {};
      message.msg_hdr.msg_iov = &parts[i];
      message.msg_hdr.msg_iovlen = j - i;
      if (j - i > 1) {
        // One datagram of the run's first length per segment: the kernel
        // sends them through its stack once and splits them at the end.
        message.msg_hdr.msg_control = segmentation[messageCount].bytes;
        message.msg_hdr.msg_controllen = sizeof segmentation[messageCount].bytes;
        cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(parts[i].iov_len);
        std::memcpy(CMSG_DATA(control), &size, sizeof size);
      }
      firstPart[messageCount++] = i;
      i = j;
    }
  };
  build(0);

  for (size_t sent = 0; sent < messageCount;) {
    // The number is taken afresh after every wait: a close that ran while
    // this task waited leaves -1 here (and a failed send), never a stale
    // number that another thread's socket may have taken since.
    const int n = ::sendmmsg(io.core.native_handle(), messages.data() + sent, static_cast<unsigned>(messageCount - sent),
                             MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A kernel or route that cannot segment refuses the first such message
    // whole: that one and the rest go out one datagram each from then on.
    if (n < 0 && messages[sent].msg_hdr.msg_iovlen > 1 && udpSegmentationRefused(errno)) {
      io.segmentation = false;
      build(firstPart[sent]);
      sent = 0;
      continue;
    }
    const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // (co_await stays out of compound conditions: GCC 12 miscompiles them.)
    bool writable = false;
    if (full) writable = co_await writableWithin(io.core);
    if (!writable) {
      if (!p_.context->cancelled()) flows_.recordDiagnosticError(p_.diagnosticID, std::string(kTextUdpWriteFailed));
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> udpSession::watchControl(Connection control) {
  auto self = shared_from_this();
  // The association lives exactly as long as its TCP connection: any
  // outcome of this read (data, end of stream, error, close) ends it.
  uint8_t byte;
  co_await control->socket().async_read_some(asio::buffer(&byte, 1), kTupleAwaitable);
  close();
}

asio::awaitable<void> udpSession::readReplies(std::shared_ptr<udpSessionIO> io) {
  auto self = shared_from_this();
  struct CloseOnExit {
    udpSession* session;
    ~CloseOnExit() { session->close(); }
  } closeOnExit{this};

  const bool ipv4Flow = p_.flow.source.is4();
  std::unordered_map<udpEndpoint, std::shared_ptr<asio::ip::udp::socket>, endpointHash> sockets;
  const udpEndpoint application{p_.flow.source, p_.flow.sourcePort};

  for (;;) {
    // In the thread's buffer: nothing below suspends before the datagram has
    // been sent or copied.
    const ReceivedDatagram got = co_await receiveReady(io->core);
    if (got.ec) co_return;
    if (!got.received) continue;
    const std::span<const uint8_t> datagram = got.bytes;
    auto reply = parseSOCKSUDPReply(datagram, ipv4Flow);
    if (!reply) continue;
    if (!valid()) co_return;

    auto found = sockets.find(reply->remote);
    const bool opened = found == sockets.end();
    if (opened) {
      if (sockets.size() >= kUdpReplySocketLimit) {
        engine_.addDropped();
        continue;
      }
      // Bound transparently to the remote endpoint and connected to the
      // application, so the reply arrives from the address it sent to.
      auto opened = openSocket(executor_, ipv4Flow, socketControl(p_.bypassMark, true, false));
      if (!opened) co_return;
      auto socket = std::move(*opened);
      asio::error_code bindError;
      socket->bind(asioEndpoint(reply->remote), bindError);
      if (!bindError) socket->connect(asioEndpoint(application), bindError);
      if (bindError || io->closed || closed()) co_return;
      io->replies.push_back(socket);
      found = sockets.emplace(reply->remote, socket).first;
      asio::co_spawn(executor_, readTransparentRequests(io, socket, reply->remote), asio::detached);
    }

    const auto now = std::chrono::steady_clock::now();
    flows_.withFlows([&](FlowTable::View&) { touch(now); });
    // Asked again only when opening the reply socket came in between.
    if (opened && !valid()) co_return;
    if (!co_await sendFromReceiveBuffer(engine_, *found->second, datagram.subspan(reply->payloadOffset), p_.memory))
      co_return;
  }
}

asio::awaitable<void> udpSession::readTransparentRequests(std::shared_ptr<udpSessionIO> io,
                                                          std::shared_ptr<asio::ip::udp::socket> socket,
                                                          udpEndpoint remote) {
  auto self = shared_from_this();
  const udpEndpoint application{p_.flow.source, p_.flow.sourcePort};
  for (;;) {
    const ReceivedDatagram got = co_await receiveReady(*socket);
    if (got.ec || io->closed) co_return;
    if (!got.received) continue;
    // deliverUDP copies what it queues before anything suspends.
    deliverUDP(flows_, engine_, runtime_, executor_, got.bytes, p_.context, p_.bypassMark, application, remote);
  }
}

// ---------------------------------------------------------------------------
// Admission

void deliverUDP(FlowTable& flows, RelayEvents& engine, RelayRuntime& runtime, const asio::io_context::executor_type& executor,
                std::span<const uint8_t> payload,
                const std::shared_ptr<CaptureContext>& context, uint32_t bypassMark, const udpEndpoint& source,
                const udpEndpoint& destination) {
  const FlowKey key{source.address, destination.address, source.port, destination.port, kProtocolUDP};
  std::shared_ptr<udpSession> session;
  std::shared_ptr<udpSession> stale;
  bool start = false;
  const bool admitted = flows.withFlows([&](FlowTable::View& view) {
    if (!context || context->cancelled() || !view.running()) return false;
    auto decision = view.flows.find(key);
    if (decision == view.flows.end()) return false;
    const flowDecision& d = *decision->second;
    if (d.bypassing() || d.route.blocked) return false;

    if (auto existing = view.udp.find(key); existing != view.udp.end()) {
      auto current = std::static_pointer_cast<udpSession>(existing->second);
      if (current->owner() == d.owner && current->route() == d.route && current->generation() == view.generation) {
        session = std::move(current);
      } else {
        stale = std::move(current);
        view.udp.erase(existing);
      }
    }
    if (!session) {
      if (view.udp.size() >= kUdpSessionLimit) return false;
      session = std::make_shared<udpSession>(
          flows, engine, runtime, executor,
          udpSession::Params{d.diagnosticID, key, d.route, d.owner, view.snapshot, view.generation,
                             udpMemoryScope::create(engine.udpMemory()), context, bypassMark});
      view.udp.emplace(key, session);
      start = true;
    }
    session->touch(std::chrono::steady_clock::now());
    return true;
  });
  if (stale) stale->close();
  if (!admitted) {
    engine.addDropped();
    return;
  }
  if (start) session->start();
  if (!session->enqueue(payload)) engine.addDropped();
}

// ---------------------------------------------------------------------------
// Listener

namespace {

// The listener's own I/O thread when it has one. The executor it hands out
// is a temporary; the pointer into it must not outlive it.
asio::io_context::executor_type listenerExecutor(asio::ip::udp::socket& listener, RelayRuntime& runtime) {
  const asio::any_io_executor any = listener.get_executor();
  if (const auto* own = any.target<asio::io_context::executor_type>()) return *own;
  return runtime.next().get_executor();
}

}  // namespace

asio::awaitable<void> receiveUDP(FlowTable& flows, RelayEvents& engine, RelayRuntime& runtime,
                                 std::shared_ptr<asio::ip::udp::socket> listener,
                                 std::shared_ptr<CaptureContext> context, uint32_t bypassMark) {
  // Buffers for one batch, allocated once for the life of the loop.
  std::unique_ptr<uint8_t[]> payloads(new uint8_t[kUdpReceiveBatch * kUdpReceiveBuffer]);
  struct alignas(cmsghdr) Ancillary {
    uint8_t bytes[kUdpAncillaryBuffer];
  };
  std::array<Ancillary, kUdpReceiveBatch> controls;
  std::array<sockaddr_storage, kUdpReceiveBatch> sources;
  std::array<iovec, kUdpReceiveBatch> parts;
  std::array<mmsghdr, kUdpReceiveBatch> messages;
  const asio::io_context::executor_type executor = listenerExecutor(*listener, runtime);
  // Set when the last call took fewer datagrams than it had room for: the
  // socket was empty then, so asking again at once would only find it empty
  // (a system call per wake-up); the wait reports whatever came since.
  bool drained = false;
  for (;;) {
    if (drained) {
      auto [ec] = co_await listener->async_wait(asio::socket_base::wait_read, kTupleAwaitable);
      if (ec || !listener->is_open()) {
        engine.failProtection(context, kTextUdpListenerFailed);
        co_return;
      }
    }
    for (size_t i = 0; i < kUdpReceiveBatch; ++i) {
      parts[i] = {payloads.get() + i * kUdpReceiveBuffer, kUdpReceiveBuffer};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i].bytes;
      messages[i].msg_hdr.msg_controllen = kUdpAncillaryBuffer;
    }
    // Taken afresh on every round, as closeListeners may have closed the
    // socket while this task waited: -1 then, not a number reused since.
    const int received =
        ::recvmmsg(listener->native_handle(), messages.data(), kUdpReceiveBatch, MSG_DONTWAIT, nullptr);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drained = true;
      continue;
    }
    drained = false;
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 || !listener->is_open()) {
      engine.failProtection(context, kTextUdpListenerFailed);
      co_return;
    }
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
      const msghdr& message = messages[i].msg_hdr;
      if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        engine.addDropped();
        continue;
      }
      auto destination = originalDestination({controls[i].bytes, message.msg_controllen});
      if (!destination) {
        engine.addDropped();
        continue;
      }
      udpEndpoint source;
      if (sources[i].ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&sources[i]);
        std::array<uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &sin->sin_addr, 4);
        source = {netaddr::Address::v4(bytes), ntohs(sin->sin_port)};
      } else if (sources[i].ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sources[i]);
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        source = {netaddr::Address::v6(bytes).unmap(), ntohs(sin6->sin6_port)};
      } else {
        engine.addDropped();
        continue;
      }
      deliverUDP(flows, engine, runtime, executor, {static_cast<const uint8_t*>(parts[i].iov_base), messages[i].msg_len},
                 context, bypassMark, source, *destination);
    }
    // The sessions this listener feeds run on its thread: let them send
    // what was just queued before taking more, or a steady stream would
    // fill their queues while they never get to run. (Waiting for the
    // socket lets them run as well.)
    drained = static_cast<size_t>(received) < kUdpReceiveBatch;
    if (!drained) co_await asio::post(executor, kTupleAwaitable);
  }
}

}  // namespace velnor
