#include "apptraffic/relay/relay_linux.h"

// GCC 12 reports the frame allocation of Asio coroutines as mismatched
// new/delete; Asio pairs its own operator new and delete for the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "apptraffic/capture/capture_context.h"
#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/base/fd.h"
#include "apptraffic/relay/core_listener_linux.h"
#include "apptraffic/relay/relay_udp_linux.h"

namespace velnor {

// ---------------------------------------------------------------------------
// Socket option hook

namespace {

Outcome setIntOption(int fd, int level, int option, const char* name) {
  int one = 1;
  if (::setsockopt(fd, level, option, &one, sizeof one) != 0) return errnoError(std::string("setsockopt ") + name);
  return success();
}

}  // namespace

SocketHook socketControl(uint32_t mark, bool transparent, bool originalDestination) {
  return [mark, transparent, originalDestination](int fd, std::string_view network) -> Outcome {
    if (fd < 0) return errnoError("socket control", EBADF);
    int value = static_cast<int>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) return errnoError("setsockopt SO_MARK");
    if (!transparent) return success();
    if (auto r = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"); !r) return r;
    if (network.ends_with('6')) {
      if (auto r = setIntOption(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, "IPV6_TRANSPARENT"); !r) return r;
      if (auto r = setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY"); !r) return r;
      if (originalDestination) return setIntOption(fd, IPPROTO_IPV6, IPV6_RECVORIGDSTADDR, "IPV6_RECVORIGDSTADDR");
      return success();
    }
    if (auto r = setIntOption(fd, IPPROTO_IP, IP_TRANSPARENT, "IP_TRANSPARENT"); !r) return r;
    if (originalDestination) return setIntOption(fd, IPPROTO_IP, IP_RECVORIGDSTADDR, "IP_RECVORIGDSTADDR");
    return success();
  };
}

// ---------------------------------------------------------------------------
// Connections

RelayConnection::RelayConnection(Socket socket) : socket_(std::move(socket)) {}

void RelayConnection::close() {
  if (closed_.load()) return;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeHere(); });
}

void RelayConnection::closeHere() {
  closed_.store(true);
  asio::error_code ignored;
  socket_.close(ignored);
}

// ---------------------------------------------------------------------------
// Runtime

namespace {
constexpr int kRelayNice = 10;
}  // namespace

size_t relayThreads() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

RelayRuntime::RelayRuntime(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<Slot>());
  for (auto& slot : contexts_) {
    asio::io_context* io = &slot->io;
    threads_.emplace_back([io] {
      // Bulk copying yields to the rest of the helper: the lease renewal,
      // the packet step and the control service must keep their pace
      // however much the relays carry. (Only this thread's priority.)
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRelayNice);
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
}

RelayRuntime::~RelayRuntime() { shutdown(); }

asio::io_context& RelayRuntime::next() { return contexts_[turn_.fetch_add(1) % contexts_.size()]->io; }

Connection RelayRuntime::adopt(RelayConnection::Socket socket) {
  auto connection = std::make_shared<RelayConnection>(std::move(socket));
  std::lock_guard lock(mu_);
  if (connections_.size() >= pruneAt_) {
    std::erase_if(connections_, [](const std::weak_ptr<RelayConnection>& c) { return c.expired(); });
    pruneAt_ = std::max<size_t>(64, connections_.size() * 2);
  }
  connections_.push_back(connection);
  return connection;
}

void RelayRuntime::adoptUdp(const std::shared_ptr<asio::ip::udp::socket>& socket) {
  std::lock_guard lock(mu_);
  if (udpSockets_.size() >= pruneUdpAt_) {
    std::erase_if(udpSockets_, [](const auto& s) { return s.expired(); });
    pruneUdpAt_ = std::max<size_t>(64, udpSockets_.size() * 2);
  }
  udpSockets_.push_back(socket);
}

std::vector<std::shared_ptr<asio::ip::udp::socket>> RelayRuntime::packetSockets() {
  std::lock_guard lock(mu_);
  return packets_;
}

void RelayRuntime::addListener(std::shared_ptr<asio::ip::tcp::acceptor> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void RelayRuntime::addPacketSocket(std::shared_ptr<asio::ip::udp::socket> socket) {
  std::lock_guard lock(mu_);
  packets_.push_back(std::move(socket));
}

void RelayRuntime::closeListeners() {
  std::lock_guard lock(mu_);
  for (auto& listener : listeners_) {
    asio::dispatch(listener->get_executor(), [listener] {
      asio::error_code ignored;
      listener->close(ignored);
    });
  }
  for (auto& socket : packets_) {
    asio::dispatch(socket->get_executor(), [socket] {
      asio::error_code ignored;
      socket->close(ignored);
    });
  }
}

void RelayRuntime::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (auto& slot : contexts_) slot->io.stop();
  bool fromIoThread = false;
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // Never meant to run on an io thread; should it happen, that thread
    // cannot wait for itself, and its io_context must stay.
    if (thread.get_id() == std::this_thread::get_id()) {
      fromIoThread = true;
      thread.detach();
    } else {
      thread.join();
    }
  }
  // No io thread runs any more: close what is still open here, before the
  // io_contexts (and the services every socket refers to) go away.
  std::lock_guard lock(mu_);
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->closeHere();
  }
  connections_.clear();
  asio::error_code ignored;
  for (auto& weak : udpSockets_) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
  udpSockets_.clear();
  for (auto& listener : listeners_) listener->close(ignored);
  for (auto& socket : packets_) socket->close(ignored);
  listeners_.clear();
  packets_.clear();
  // Destroying the io_contexts destroys the suspended relay coroutines with
  // whatever they still hold.
  if (fromIoThread) {
    for (auto& slot : contexts_) (void)slot.release();  // left to the exiting thread
  }
  // A pending operation of one context may hold a socket of another (an
  // accept hands its connection to the next thread's context), so every
  // context drops its pending operations before any context's services are
  // destroyed.
  for (auto& slot : contexts_) {
    if (slot) slot->io.shutdown();
  }
  contexts_.clear();
}

// ---------------------------------------------------------------------------
// Tracked connections

bool Engine::track(const std::shared_ptr<RelayConnection>& connection, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!holdsCapture() || paused_ || generation != generation_ || connections_.size() >= kMaxTrackedConnections) {
    connection->close();
    return false;
  }
  connections_.insert(connection);
  return true;
}

void Engine::untrack(const std::shared_ptr<RelayConnection>& connection) {
  if (!connection) return;
  connection->close();
  std::lock_guard lock(mu_);
  connections_.erase(connection);
}

std::shared_ptr<RelayRuntime> Engine::relayRuntime() const { return installed()->relays; }

std::pair<uint16_t, uint16_t> Engine::relayPorts() const {
  auto record = installed();
  return {record->tcpPort, record->udpPort};
}

size_t Engine::trackedConnections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void Engine::closeTrackedLocked() {
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
}

// ---------------------------------------------------------------------------
// SOCKS5 client

namespace {

// Closes a connection when its time is up unless disarmed first. The timer
// runs on the connection's own thread, so disarming and firing never race.
class Deadline {
 public:
  Deadline(const Connection& connection, std::chrono::steady_clock::duration limit)
      : timer_(connection->executor()), armed_(std::make_shared<bool>(true)) {
    timer_.expires_after(limit);
    timer_.async_wait([armed = armed_, weak = std::weak_ptr<RelayConnection>(connection)](asio::error_code ec) {
      if (ec || !*armed) return;
      if (auto connection = weak.lock()) connection->close();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }
  void disarm() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

// Overwrites a buffer that held credentials; the compiler may not drop it.
void wipe(std::vector<uint8_t>& buffer) { ::explicit_bzero(buffer.data(), buffer.size()); }

template <size_t N>
asio::awaitable<bool> readExactly(RelayConnection::Socket& socket, std::array<uint8_t, N>& out, size_t n = N) {
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out.data(), n), kTupleAwaitable);
  co_return !ec && got == n;
}

}  // namespace

asio::awaitable<Result<SocksEndpoint>> readSOCKSReply(RelayConnection::Socket& socket) {
  std::array<uint8_t, 4> header{};
  const bool read = co_await readExactly(socket, header);
  if (!read) co_return Error(std::string(kTextCoreRejected));
  auto rest = socksReplyHeader(header);
  if (!rest) co_return rest.error();
  std::array<uint8_t, kSocksAddressSize6 - 1> body{};
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(body.data(), *rest), kTupleAwaitable);
  if (ec) co_return systemError(ec);
  co_return socksReplyEndpoint(header[3], std::span<const uint8_t>(body.data(), got));
}

asio::awaitable<Result<CoreConnection>> dialSOCKS(Engine& engine, std::shared_ptr<CaptureContext> context,
                                                  uint32_t bypassMark, std::shared_ptr<const Snapshot> snapshot,
                                                  uint8_t command, SocksAddress destination, Route route,
                                                  uint64_t generation) {
  const Error connectFailed{std::string(kTextCoreConnect)};
  auto executor = co_await asio::this_coro::executor;

  // 1-3. The connect, marked so the capture table lets it pass, within 3 s.
  asio::error_code ec;
  auto address = asio::ip::make_address(snapshot ? snapshot->host : std::string(), ec);
  if (ec || !address.is_v4()) co_return connectFailed;
  const asio::ip::tcp::endpoint endpoint(address, snapshot->port);
  RelayConnection::Socket socket(executor);
  openCloseOnExec(socket, asio::ip::tcp::v4(), ec);
  if (ec) co_return connectFailed;
  if (!socketControl(bypassMark, false, false)(socket.native_handle(), "tcp4")) co_return connectFailed;
  Connection connection;
  {
    // Not kept across the waits below: this task runs on the runtime's own
    // thread, which must never end up holding its last reference.
    auto runtime = engine.relayRuntime();
    if (!runtime) co_return connectFailed;
    connection = runtime->adopt(std::move(socket));
  }
  {
    Deadline limit(connection, kCoreConnectLimit);
    auto [connectError] = co_await connection->socket().async_connect(endpoint, kTupleAwaitable);
    limit.disarm();
    if (connectError || connection->closed() || (context && context->cancelled())) {
      connection->close();
      co_return connectFailed;
    }
  }
  // The socket that took the connection gets the rule's credentials next. A
  // port left free by a stopped core may have been taken by another user.
  if (!checkCoreListener(snapshot->port, engine.uid())) {
    connection->close();
    co_return connectFailed;
  }

  // 4-5.
  if (!engine.track(connection, generation)) co_return Error(std::string(kTextCapturePaused));
  auto fail = [&engine, &connection](Error error) {
    engine.untrack(connection);
    return error;
  };

  // 6. The whole handshake within 5 s.
  Deadline limit(connection, kCoreHandshakeLimit);
  auto& sock = connection->socket();

  // 7-8.
  if (auto wrote = co_await writeBytes(sock, kSocksGreeting); !wrote) co_return fail(wrote.error());
  std::array<uint8_t, 2> reply{};
  // (co_await stays out of compound conditions: GCC 12 miscompiles them.)
  const bool selected = co_await readExactly(sock, reply);
  if (!selected || !checkMethodSelection(reply)) co_return fail(Error(std::string(kTextCoreMethod)));

  // 9-10. Nothing goes out for credentials that do not fit; the buffer that
  // held them is wiped right after the write, whatever its outcome.
  auto request = socksAuthRequest(route.username.reveal(), route.password.reveal());
  if (!request) co_return fail(request.error());
  auto wrote = co_await writeBytes(sock, *request);
  wipe(*request);
  if (!wrote) co_return fail(wrote.error());

  // 11.
  const bool answered = co_await readExactly(sock, reply);
  if (!answered || !checkAuthReply(reply)) co_return fail(Error(std::string(kTextCoreAuthentication)));

  // 12-13.
  auto message = socksRequest(command, destination.bytes());
  if (auto sent = co_await writeBytes(sock, message); !sent) co_return fail(sent.error());
  auto bound = co_await readSOCKSReply(sock);
  if (!bound) co_return fail(bound.error());

  // 14. No deadline from here on: a long idle relay is not cut.
  limit.disarm();
  if (connection->closed()) co_return fail(Error(std::string(kTextCoreRejected)));
  co_return CoreConnection{connection, bound->address, bound->port};
}

// ---------------------------------------------------------------------------
// Listeners

namespace {

constexpr std::string_view kTextOpenTCP = "open transparent TCP listener: ";
constexpr std::string_view kTextOpenUDP = "open transparent UDP listener: ";

Error wrapped(std::string_view prefix, const std::string& cause) { return Error(std::string(prefix) + cause); }

// Opens, hooks, binds and (for TCP) listens; the port the socket got.
template <class Socket, class Protocol>
Result<uint16_t> openTransparent(Socket& socket, Protocol protocol, std::string_view network,
                                 const asio::ip::address& host, uint16_t port, const SocketHook& hook) {
  asio::error_code ec;
  openCloseOnExec(socket, protocol, ec);
  if (ec) return systemError(ec);
  if (auto hooked = hook(socket.native_handle(), network); !hooked) return hooked.error();
  socket.bind({host, port}, ec);
  if (ec) return systemError(ec);
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) {
    socket.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return systemError(ec);
  }
  auto local = socket.local_endpoint(ec);
  if (ec) return systemError(ec);
  return local.port();
}

}  // namespace

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Root may raise the hard limit; a helper that cannot keeps what it has.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorNeed) {
    const rlimit raised{kDescriptorNeed, kDescriptorNeed};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Outcome Engine::openRelays(installedCapture& installed) {
  raiseDescriptorLimit();
  if (!installed.context || installed.context->cancelled()) installed.context = std::make_shared<CaptureContext>();
  if (!installed.relays) installed.relays = std::make_shared<RelayRuntime>(relayThreads());
  const std::shared_ptr<CaptureContext> context = installed.context;
  const std::shared_ptr<RelayRuntime> runtime = installed.relays;
  const uint32_t mark = installed.bypassMark;
  const SocketHook listenerHook = socketControl(mark, true, false);
  const SocketHook packetHook = socketControl(mark, true, true);
  for (const bool v6 : {false, true}) {
    const asio::ip::address host = v6 ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::address(asio::ip::address_v4::any());

    // TCP: with no port yet, IPv4 takes a free one and IPv6 asks for the same.
    asio::io_context& io = runtime->next();
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(io);
    auto port = openTransparent(*listener, v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), v6 ? "tcp6" : "tcp4", host,
                                installed.tcpPort, listenerHook);
    if (!port) return wrapped(kTextOpenTCP, port.error().text());
    installed.tcpPort = *port;
    runtime->addListener(listener);
    asio::co_spawn(io, Relays::acceptTCP(*this, runtime.get(), listener, context, mark), asio::detached);

    // UDP, with the original destination of every datagram.
    asio::io_context& packetIo = runtime->next();
    auto packet = std::make_shared<asio::ip::udp::socket>(packetIo);
    port = openTransparent(*packet, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), v6 ? "udp6" : "udp4", host,
                           installed.udpPort, packetHook);
    if (!port) return wrapped(kTextOpenUDP, port.error().text());
    installed.udpPort = *port;
    runtime->addPacketSocket(packet);
    asio::co_spawn(packetIo, receiveUDP(*this, *runtime, packet, context, mark), asio::detached);
  }
  return success();
}

void Engine::closeRelays(const installedCapture& installed) {
  const std::shared_ptr<RelayRuntime>& runtime = installed.relays;
  const std::shared_ptr<CaptureContext>& context = installed.context;
  // Cancelled first, so that nothing ended from here on is recorded.
  if (context) context->cancel();
  if (!runtime) return;
  runtime->closeListeners();
  {
    std::lock_guard lock(mu_);
    closeTrackedLocked();
  }
  runtime->shutdown();
}

// ---------------------------------------------------------------------------
// Copying

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

asio::awaitable<asio::error_code> copyBuffered(RelayConnection& from, RelayConnection& to) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBuffer]);
  for (;;) {
    auto [readError, n] = co_await from.socket().async_read_some(asio::buffer(buffer.get(), kCopyBuffer),
                                                                 kTupleAwaitable);
    if (readError == asio::error::eof) co_return asio::error_code();
    if (readError) co_return readError;
    auto [writeError, written_] = co_await asio::async_write(to.socket(), asio::buffer(buffer.get(), n),
                                                            kTupleAwaitable);
    if (writeError) co_return writeError;
  }
}

// A pipe whose ends close with it.
struct Pipe {
  UniqueFd read, write;
};

asio::awaitable<asio::error_code> copySpliced(RelayConnection& from, RelayConnection& to, Pipe& pipe) {
  asio::error_code ec;
  from.socket().non_blocking(true, ec);
  if (!ec) to.socket().non_blocking(true, ec);
  if (ec) co_return ec;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    // Socket into the pipe.
    ssize_t in = ::splice(from.socket().native_handle(), nullptr, pipe.write.get(), nullptr, kCopyBuffer, kFlags);
    if (in == 0) co_return asio::error_code();
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return asio::error_code(errno, asio::error::get_system_category());
      auto [waitError] = co_await from.socket().async_wait(asio::socket_base::wait_read, kTupleAwaitable);
      if (waitError) co_return waitError;
      continue;
    }
    // Pipe into the other socket, all of it before reading on.
    size_t pending = static_cast<size_t>(in);
    while (pending > 0) {
      ssize_t out = ::splice(pipe.read.get(), nullptr, to.socket().native_handle(), nullptr, pending, kFlags);
      if (out > 0) {
        pending -= static_cast<size_t>(out);
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno != EAGAIN) co_return asio::error_code(errno, asio::error::get_system_category());
      auto [waitError] = co_await to.socket().async_wait(asio::socket_base::wait_write, kTupleAwaitable);
      if (waitError) co_return waitError;
    }
  }
}

}  // namespace

asio::awaitable<void> awaitAcknowledged(RelayConnection& connection) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kAcknowledgeLimit;
  for (;;) {
    // Sent but unacknowledged bytes, the end of stream counted as one.
    int outstanding = 0;
    if (::ioctl(connection.socket().native_handle(), SIOCOUTQ, &outstanding) != 0 || outstanding <= 0) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(kAcknowledgePoll);
    auto [ec] = co_await timer.async_wait(kTupleAwaitable);
    if (ec) co_return;
  }
}

asio::awaitable<asio::error_code> copyStream(RelayConnection& from, RelayConnection& to, CopyMethod method) {
  if (method == CopyMethod::splice) {
    // Without a spare pipe (descriptors run out) the copy goes through a
    // buffer instead.
    // The pipe is a named local of this frame and goes by reference. Built
    // as a braced temporary argument inside the co_await, GCC 12 destroyed
    // its descriptors again after the callee had closed them: both numbers
    // closed a second time, when they may already be another thread's
    // sockets (a control connection, a UDP reply socket).
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
      co_return co_await copySpliced(from, to, pipe);
    }
  }
  co_return co_await copyBuffered(from, to);
}

// ---------------------------------------------------------------------------
// TCP relay

tcpSession::tcpSession(Engine& engine, FlowKey flow, const std::shared_ptr<flowDecision>& decision,
                       std::string eventId, Connection client, std::shared_ptr<CaptureContext> context,
                       uint32_t bypassMark)
    : engine_(engine),
      flow_(std::move(flow)),
      decision_(decision),
      eventId_(std::move(eventId)),
      client_(std::move(client)),
      context_(std::move(context)),
      bypassMark_(bypassMark) {}

bool tcpSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void tcpSession::close() {
  auto self = shared_from_this();  // the decision may hold the last reference
  Connection server;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    server = std::move(server_);
  }
  engine_.untrack(client_);
  engine_.untrack(server);
  // A later connection on the same 5-tuple needs a fresh decision; the
  // program's last packets on this one still go to the relay path (which
  // answers or drops them), never decided as a new flow.
  auto decision = decision_.lock();
  engine_.withFlows([&](Engine::FlowView& view) {
    auto it = view.flows.find(flow_);
    const bool ours = it != view.flows.end() && decision && it->second == decision;
    if (view.active && (ours || it == view.flows.end()))
      view.ended.ended(flow_, endedRoute::capture, std::chrono::steady_clock::now());
    if (!decision) return;
    if (ours) view.flows.erase(it);
    if (decision->tcp.get() == this) decision->tcp.reset();
  });
}

asio::awaitable<void> Relays::acceptTCP(Engine& engine, RelayRuntime* runtime,
                                        std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                        std::shared_ptr<CaptureContext> context, uint32_t bypassMark) {
  for (;;) {
    // Accepted connections spread over the runtime's threads.
    auto [ec, socket] = co_await listener->async_accept(runtime->next(), kTupleAwaitable);
    if (ec == asio::error::connection_aborted) continue;  // reset before it was accepted
    // Asio accepts without close-on-exec.
    if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (ec == asio::error::no_descriptors || ec == asio::error_code(ENFILE, asio::error::get_system_category())) {
      // Out of descriptors (the process's or the system's): the connection
      // stays in the backlog and is accepted once some are free again.
      engine.addDescriptorShortage();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(kAcceptShortagePause);
      co_await pause.async_wait(kTupleAwaitable);
      if (context->cancelled()) co_return;
      continue;
    }
    if (ec) {
      // Closing capture cancels the context before it closes the listener,
      // and a cancelled context is no failure.
      engine.failProtection(context, kTextTcpListenerFailed);
      co_return;
    }
    asio::error_code peerError, localError;
    const auto peer = socket.remote_endpoint(peerError);
    const auto local = socket.local_endpoint(localError);
    if (peerError || localError) {
      socket.close(peerError);
      continue;
    }
    // For a transparent listener the local end is where the application
    // connected to.
    FlowKey key;
    key.source = fromAsio(peer.address());
    key.sourcePort = peer.port();
    key.destination = fromAsio(local.address());
    key.destinationPort = local.port();
    key.protocol = kProtocolTCP;
    Connection client = runtime->adopt(std::move(socket));

    std::shared_ptr<tcpSession> session;
    std::shared_ptr<const Snapshot> snapshot;
    uint64_t generation = 0;
    Route route;
    engine.withFlows([&](Engine::FlowView& view) {
      if (!view.running()) return;
      auto it = view.flows.find(key);
      if (it == view.flows.end()) return;
      const auto& decision = it->second;
      if (decision->bypassing() || decision->route.blocked || decision->tcp) return;
      session = std::make_shared<tcpSession>(engine, key, decision, decision->diagnosticID, client, context, bypassMark);
      decision->tcp = session;
      snapshot = view.snapshot;
      generation = view.generation;
      route = decision->route;
    });
    if (!session) {
      client->close();
      continue;
    }
    if (!engine.track(client, generation)) {
      session->close();
      continue;
    }
    asio::co_spawn(client->executor(), relayTCP(engine, session, std::move(snapshot), generation, std::move(route)),
                   asio::detached);
  }
}

asio::awaitable<void> Relays::relayTCP(Engine& engine, std::shared_ptr<tcpSession> session,
                                       std::shared_ptr<const Snapshot> snapshot, uint64_t generation, Route route) {
  // Closes the session on every way out unless the copies took it over.
  struct Closer {
    std::shared_ptr<tcpSession> session;
    ~Closer() {
      if (session) session->close();
    }
  } closer{session};

  const SocksAddress destination = socksAddress(session->flow_.destination, session->flow_.destinationPort);
  auto dialed = co_await dialSOCKS(engine, session->context_, session->bypassMark_, std::move(snapshot),
                                   kSocksCommandConnect, destination, route, generation);
  if (!dialed) {
    if (!session->context_->cancelled())
      engine.recordDiagnosticError(session->eventId_, std::string(kTextRelayDialFailed));
    co_return;
  }
  {
    std::lock_guard lock(session->mu_);
    if (!session->closed_) session->server_ = dialed->connection;
  }
  if (session->closed()) {
    engine.untrack(dialed->connection);
    co_return;
  }
  // Both directions run on this thread; the last one to end closes.
  session->copies_ = 2;
  closer.session.reset();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, copyDirection(engine, session, true), asio::detached);
  co_await copyDirection(engine, session, false);
}

asio::awaitable<void> Relays::copyDirection(Engine& engine, std::shared_ptr<tcpSession> session, bool toCore) {
  Connection server;
  {
    std::lock_guard lock(session->mu_);
    server = session->server_;
  }
  if (server) {
    RelayConnection& from = toCore ? *session->client_ : *server;
    RelayConnection& to = toCore ? *server : *session->client_;
    const asio::error_code ec = co_await copyStream(from, to, kRelayCopyMethod);
    // A clean end only half-closes, so the other direction can finish.
    asio::error_code ignored;
    to.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    if (!ec && !toCore) co_await awaitAcknowledged(to);
    if (ec) {
      if (!session->context_->cancelled())
        engine.recordDiagnosticError(session->eventId_, std::string(kTextRelayBroken));
      session->client_->close();
      server->close();
    }
  }
  if (--session->copies_ == 0) session->close();
}

}  // namespace velnor
