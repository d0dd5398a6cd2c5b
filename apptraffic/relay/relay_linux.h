// The helper's transparent relays: the socket option hook every relay socket
// is made with (socket_hook_linux.cpp), connections and the runtime the
// relays of one installed capture run on (relay_runtime_linux.cpp), the
// SOCKS5 dial to the core (socks_client_linux.cpp), copying
// (relay_copy_linux.cpp) and the TCP relay (relay_tcp_linux.cpp). The relays
// keep their connections and sessions in the capture's FlowTable and report
// to the engine through RelayEvents.
//
// Threading: each installed capture owns a RelayRuntime, a small fixed set of
// threads each running its own io_context. Every connection lives on exactly
// one of them (all of its handlers run on that thread), so a relay needs no
// locks for its own sockets, and a slow core connection only ever waits in
// its own coroutine. Other threads reach a connection only through
// RelayConnection::close, which hands the close to the connection's thread.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "apptraffic/routing/config.h"
#include "apptraffic/decision/flow_table.h"
#include "apptraffic/decision/packet.h"
#include "apptraffic/base/mutex.h"
#include "apptraffic/base/result.h"
#include "apptraffic/relay/relay_events.h"
#include "apptraffic/relay/socks.h"
#include "apptraffic/relay/udp_wire.h"  // toAsio, fromAsio

namespace velnor {

class CaptureContext;

// ---------------------------------------------------------------------------
// Socket option hook

// Runs on a freshly opened socket before it is bound or connected. `network`
// is "tcp4", "tcp6", "udp4" or "udp6".
using SocketHook = std::function<Outcome(int fd, std::string_view network)>;

// Sets SO_MARK to `mark`; with `transparent` also SO_REUSEADDR and
// IP_TRANSPARENT (IPv4) or IPV6_TRANSPARENT and IPV6_V6ONLY (IPv6); with
// `originalDestination` also IP_RECVORIGDSTADDR or IPV6_RECVORIGDSTADDR. The
// first option that fails stops the sequence and is the hook's error.
SocketHook socketControl(uint32_t mark, bool transparent, bool originalDestination);

// ---------------------------------------------------------------------------
// Connections

// One TCP connection of a relay: an application's accepted connection or a
// connection to the core. Owned through shared pointers; its socket is used
// only on its own executor.
class RelayConnection : public trackedConnection, public std::enable_shared_from_this<RelayConnection> {
 public:
  using Socket = asio::ip::tcp::socket;

  explicit RelayConnection(Socket socket);
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Only on the connection's executor.
  Socket& socket() { return socket_; }
  Socket::executor_type executor() { return socket_.get_executor(); }

  // Closes the socket; safe from any thread and idempotent. On the
  // connection's own thread it closes at once, from elsewhere the close is
  // handed to that thread (pending reads and writes then fail).
  void close() override;
  bool closed() const { return closed_.load(); }

 private:
  friend class RelayRuntime;
  void closeHere();

  Socket socket_;
  std::atomic<bool> closed_{false};
};
using Connection = std::shared_ptr<RelayConnection>;

// ---------------------------------------------------------------------------
// Runtime

class RelayRuntime {
 public:
  // `threads` io threads (at least one); they run until shutdown.
  explicit RelayRuntime(size_t threads);
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;
  ~RelayRuntime();  // shutdown()

  // The io_context for the next connection or listener, in turn.
  asio::io_context& next();
  size_t size() const { return contexts_.size(); }

  // Wraps a socket of this runtime into a connection that shutdown can reach.
  Connection adopt(RelayConnection::Socket socket);

  // Any other UDP socket of this runtime (a relay's socket to the core, a
  // reply socket): shutdown closes it if it is still alive then.
  void adoptUdp(const std::shared_ptr<asio::ip::udp::socket>& socket);

  // Listener sockets, closed by closeListeners and at shutdown.
  void addListener(std::shared_ptr<asio::ip::tcp::acceptor> listener);
  void addPacketSocket(std::shared_ptr<asio::ip::udp::socket> socket);
  // The UDP listener sockets in opening order (IPv4, then IPv6).
  std::vector<std::shared_ptr<asio::ip::udp::socket>> packetSockets();
  // Closes every listener and UDP listener socket (on their own threads).
  void closeListeners();

  // Stops every io thread and joins it, then closes every socket still open
  // that this runtime knows of (adopted connections and UDP sockets,
  // listeners) and destroys the suspended coroutines. A socket object may
  // outlive the runtime only closed, as these are then. Idempotent; never
  // from an io thread.
  void shutdown();

 private:
  // An io_context whose services can be shut down (pending operations
  // destroyed) before any context of the runtime is destroyed.
  class SlotContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  struct Slot {
    SlotContext io{1};
  };
  std::vector<std::unique_ptr<Slot>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> turn_{0};
  Mutex mu_;  // guards the lists below
  std::vector<std::weak_ptr<RelayConnection>> connections_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<asio::ip::udp::socket>> udpSockets_ GUARDED_BY(mu_);
  size_t pruneUdpAt_ GUARDED_BY(mu_) = 64;
  size_t pruneAt_ GUARDED_BY(mu_) = 64;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> listeners_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<asio::ip::udp::socket>> packets_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Number of io threads of a capture's runtime on this machine.
size_t relayThreads();

// ---------------------------------------------------------------------------
// SOCKS5 client

// The UDP relay's own sockets at most (relay_udp_linux.h): per session one
// socket to the core's relay endpoint and up to 16 reply sockets. Their TCP
// control connections are tracked connections.
inline constexpr size_t kMaxUdpSessionSockets = 1024 * (1 + 16);

// Every tracked socket may come with a splice pipe (two descriptors) while it
// copies; then every socket of the UDP sessions; the rest covers listeners,
// the queue, tools, nft's netlink socket and /proc scans.
inline constexpr rlim_t kDescriptorNeed = kMaxTrackedConnections * 3 + kMaxUdpSessionSockets + 4096;

// After an accept that failed for want of descriptors the listener pauses
// this long and accepts again; the connection waits in the backlog.
inline constexpr auto kAcceptShortagePause = std::chrono::milliseconds(100);

// Raises the descriptor limit to what a full relay table needs. The usual
// soft limit of 1024 would stop the relays long before kMaxTrackedConnections,
// and so would a hard limit of 4096 where no session manager raised it: the
// helper would run out of descriptors at a few hundred flows and stop
// routing. The soft limit goes up to the hard one, and a hard limit below the
// need is raised to it (the helper runs as root).
void raiseDescriptorLimit();

inline constexpr auto kCoreConnectLimit = std::chrono::seconds(3);
inline constexpr auto kCoreHandshakeLimit = std::chrono::seconds(5);

inline constexpr auto kTupleAwaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Writes all of `bytes`, repeating partial writes. A write error is returned
// as is; a write of zero bytes without error fails with "short write".
template <class Stream>
asio::awaitable<Outcome> writeBytes(Stream& stream, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done),
                                                    kTupleAwaitable);
    if (ec) co_return systemError(ec);
    if (n == 0) co_return Error(std::string(kTextShortWrite));
    done += n;
  }
  co_return success();
}

// Reads a reply VER REP RSV ATYP BND.ADDR BND.PORT; see socksReplyHeader.
asio::awaitable<Result<SocksEndpoint>> readSOCKSReply(RelayConnection::Socket& socket);

struct CoreConnection {
  Connection connection;  // tracked; the caller ends it with untrack
  netaddr::Address boundAddress;
  uint16_t boundPort = 0;
};

// Connects to the core's endpoint of `snapshot` (3 s limit, socket marked with
// `bypassMark`), tracks the connection in `flows` under `generation`, and runs the
// username/password handshake and `command` for `destination` within 5 s.
// Must run on an io_context of the capture's runtime: the connection lives
// on the calling coroutine's executor. Every failure leaves no connection
// behind.
asio::awaitable<Result<CoreConnection>> dialSOCKS(FlowTable& flows, RelayEvents& engine,
                                                  std::shared_ptr<CaptureContext> context,
                                                  uint32_t bypassMark, std::shared_ptr<const Snapshot> snapshot,
                                                  uint8_t command, SocksAddress destination, Route route,
                                                  uint64_t generation);

// ---------------------------------------------------------------------------
// Copying

enum class CopyMethod {
  buffered,  // read into a buffer of the copy's own, write it out
  splice,    // splice(2) through a pipe, never through user memory
};

// How the relays copy (the faster one in bench/relay_copy_bench.cpp).
inline constexpr CopyMethod kRelayCopyMethod = CopyMethod::splice;

// Opens `socket` close-on-exec, which Asio's own open does not ask for: a
// program started later must not keep a relay's socket alive.
template <class Socket, class Protocol>
void openCloseOnExec(Socket& socket, Protocol protocol, asio::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = asio::error_code(errno, asio::error::get_system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// How long a relay whose answer has ended waits for the application to
// acknowledge the last bytes (see awaitAcknowledged).
inline constexpr auto kAcknowledgeLimit = std::chrono::seconds(10);
inline constexpr auto kAcknowledgePoll = std::chrono::milliseconds(10);

// Waits until the peer of `connection` has acknowledged every byte and the
// end of stream sent to it, at most kAcknowledgeLimit. Closing a session
// forgets its flow's decision, after which the application's
// acknowledgements are no longer taken to this relay: a session closed with
// bytes still in flight would cut off the tail of the answer.
asio::awaitable<void> awaitAcknowledged(RelayConnection& connection);

// Capacity a spliced copy gives its pipe (the system's default is 64 KiB).
// One splice moves at most one pipe's worth, and a pipe slot holds one
// received segment however small: a core that writes in small chunks fills
// the 16 slots of a default pipe with a few KiB. Where the system refuses
// the size (a user's pipe limits) the copy keeps the pipe as it came. A copy
// empties its pipe before it reads again, so what waits there while a
// destination stalls is at most this much per direction of a relay.
inline constexpr size_t kSplicePipeBytes = 256 * 1024;

// Copies from `from` to `to` until `from` ends (no error) or a read or write
// fails (that error). Both connections live on the calling coroutine's
// executor; neither is shut down or closed here. A spliced copy's pipe gets
// `pipeBytes` (0: the system's default).
asio::awaitable<asio::error_code> copyStream(RelayConnection& from, RelayConnection& to, CopyMethod method,
                                             size_t pipeBytes = kSplicePipeBytes);

// ---------------------------------------------------------------------------
// Listeners and the TCP relay

inline constexpr std::string_view kTextRelayDialFailed = "核心代理连接失败，已阻断该会话";
inline constexpr std::string_view kTextRelayBroken = "TCP 转发已中断";
inline constexpr std::string_view kTextTcpListenerFailed = "TCP relay listener failed; application routing stopped";

// One relayed TCP connection: the application's accepted connection and,
// once the handshake succeeded, the connection to the core.
class tcpSession : public relaySession, public std::enable_shared_from_this<tcpSession> {
 public:
  tcpSession(FlowTable& flows, FlowKey flow, const std::shared_ptr<flowDecision>& decision, std::string eventId,
             Connection client, std::shared_ptr<CaptureContext> context, uint32_t bypassMark);

  // Idempotent: untracks both connections and forgets the flow's decision
  // if it is still the one this session served.
  void close() override;
  // close(), for a session whose program has let go of its socket.
  void closeUnowned() override;

  const FlowKey& flow() const { return flow_; }
  bool closed() const;

 private:
  friend class Relays;

  FlowTable& flows_;
  const FlowKey flow_;
  // Weak: the decision holds the session, not the other way round.
  const std::weak_ptr<flowDecision> decision_;
  const std::string eventId_;  // the decision's diagnostic entry
  const Connection client_;
  mutable Mutex mu_;  // guards server_ and closed_
  Connection server_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<CaptureContext> context_;
  const uint32_t bypassMark_;
  int copies_ = 0;  // copy directions still running; on the session's thread
  bool applicationEnded_ = false;  // its whole stream reached the core; on the session's thread
  std::atomic<bool> unowned_{false};  // closed by closeUnowned
};

// The coroutines of the relays.
class Relays {
 public:
  // The accept loop of one transparent TCP listener.
  static asio::awaitable<void> acceptTCP(FlowTable& flows, RelayEvents& engine, RelayRuntime* runtime,
                                         std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                         std::shared_ptr<CaptureContext> context, uint32_t bypassMark);
  // The relay of one admitted connection; the session is closed when it
  // ends (by the last of its copy directions).
  static asio::awaitable<void> relayTCP(FlowTable& flows, RelayEvents& engine, std::shared_ptr<tcpSession> session,
                                        std::shared_ptr<const Snapshot> snapshot, uint64_t generation, Route route);

 private:
  static asio::awaitable<void> copyDirection(FlowTable& flows, std::shared_ptr<tcpSession> session, bool toCore);
};

}  // namespace velnor
