// UDP relay sessions: datagrams that reach the transparent UDP listeners are
// grouped per flow (5-tuple) into sessions, each relayed through its own
// SOCKS5 UDP association with the flow's credentials; replies go back to
// the application from sockets bound transparently to the remote endpoint,
// so they arrive from the address the application sent to.
//
// A session's sockets and tasks all live on one io_context of the capture's
// relay runtime. Other threads reach a session only through `enqueue` and
// `close`, which take its own mutex and hand work to its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "apptraffic/base/mutex.h"
#include "apptraffic/routing/config.h"
#include "apptraffic/decision/owner_linux.h"
#include "apptraffic/decision/packet.h"
#include "apptraffic/relay/relay_linux.h"
#include "apptraffic/relay/udp_memory.h"
#include "apptraffic/relay/udp_wire.h"

namespace velnor {

class CaptureContext;

inline constexpr size_t kUdpSessionLimit = 1024;
inline constexpr size_t kUdpQueueCapacity = 32;
inline constexpr size_t kUdpReplySocketLimit = 16;
inline constexpr size_t kUdpReceiveBuffer = 65535;
inline constexpr size_t kUdpAncillaryBuffer = 256;
// Datagrams a listener takes from the kernel in one call.
inline constexpr size_t kUdpReceiveBatch = 8;
inline constexpr auto kUdpWriteLimit = std::chrono::seconds(3);
static_assert(kUdpSessionLimit * (1 + kUdpReplySocketLimit) <= kMaxUdpSessionSockets,
              "the descriptor budget must hold every socket of a full UDP relay");

inline constexpr std::string_view kTextUdpListenerFailed = "UDP relay listener failed; application routing stopped";
inline constexpr std::string_view kTextUdpAssociateFailed = "核心 UDP 代理连接失败，已阻断该会话";
inline constexpr std::string_view kTextUdpBoundInvalid = "核心 UDP 代理地址无效";
inline constexpr std::string_view kTextUdpConnectFailed = "UDP 转发连接失败";
inline constexpr std::string_view kTextUdpWriteFailed = "UDP 转发写入失败";

// One datagram waiting for the core: `udpHeadroom` bytes of room for the
// request header, then the payload; its bytes stay charged to the session
// until it is sent or dropped.
struct bufferedUDPDatagram {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;  // headroom + payload
  udpMemoryReservation reservation;

  std::span<uint8_t> payload() { return {data.get() + udpHeadroom, size - udpHeadroom}; }
};

struct udpSessionIO;

class udpSession : public udpRelaySession, public std::enable_shared_from_this<udpSession> {
 public:
  struct Params {
    std::string diagnosticID;
    FlowKey flow;
    Route route;
    socketOwner owner;
    std::shared_ptr<const Snapshot> snapshot;
    uint64_t generation = 0;
    std::shared_ptr<udpMemoryScope> memory;
    std::shared_ptr<CaptureContext> context;
    uint32_t bypassMark = 0;
  };
  udpSession(FlowTable& flows, RelayEvents& engine, RelayRuntime& runtime, asio::io_context::executor_type executor,
             Params params);
  ~udpSession() override;

  // Queues a payload for the core; false when the session is closed, the
  // payload is too long, the queue is full or the memory budget says no.
  bool enqueue(std::span<const uint8_t> payload);
  // Ends the association, every socket and task of the session, and returns
  // every queued datagram's bytes. Runs once; safe from any thread, never
  // with the engine's lock held.
  void close() override;
  bool closed() const;

  // Guarded by the flow table's lock.
  std::chrono::steady_clock::time_point lastActivity() const override { return last_; }
  void touch(std::chrono::steady_clock::time_point now) { last_ = now; }

  // The owner still holds the socket, capture runs under the same
  // generation, the flow still maps to this session and its decision still
  // names the same owner and route.
  bool valid();

  const FlowKey& flow() const { return p_.flow; }
  const Route& route() const { return p_.route; }
  const socketOwner& owner() const { return p_.owner; }
  uint64_t generation() const { return p_.generation; }
  size_t queued() const;
  const std::shared_ptr<udpMemoryScope>& memory() const { return p_.memory; }

  // Starts the session's main task on its executor.
  void start();

 private:
  asio::awaitable<void> run();
  // Sends what was waiting, in one system call where the socket takes it;
  // every datagram's reservation goes back with `batch`, which is emptied.
  asio::awaitable<bool> sendDatagrams(udpSessionIO& io, std::span<const uint8_t> header,
                                      std::vector<bufferedUDPDatagram>& batch);
  asio::awaitable<void> watchControl(Connection control);
  asio::awaitable<void> readReplies(std::shared_ptr<udpSessionIO> io);
  asio::awaitable<void> readTransparentRequests(std::shared_ptr<udpSessionIO> io,
                                                std::shared_ptr<asio::ip::udp::socket> socket, udpEndpoint remote);
  bool addControl(const Connection& control);
  void wake();

  FlowTable& flows_;
  RelayEvents& engine_;
  RelayRuntime& runtime_;
  asio::io_context::executor_type executor_;
  const Params p_;

  mutable Mutex mu_;  // guards the fields below
  bool closed_ GUARDED_BY(mu_) = false;
  // Room for kUdpQueueCapacity, never grown.
  std::vector<bufferedUDPDatagram> queue_ GUARDED_BY(mu_);
  Connection control_ GUARDED_BY(mu_);
  std::weak_ptr<udpSessionIO> io_ GUARDED_BY(mu_);
  bool wakePosted_ GUARDED_BY(mu_) = false;

  std::once_flag once_;
  std::chrono::steady_clock::time_point last_;  // under the flow table's lock
};

// Hands one datagram of the flow (source -> destination) to its session,
// creating the session when the flow is routed to the core and none is
// usable; drops and counts it otherwise. A new session runs on `executor`,
// the caller's own thread, so that no datagram changes threads on its way
// from the listener to the core.
void deliverUDP(FlowTable& flows, RelayEvents& engine, RelayRuntime& runtime, const asio::io_context::executor_type& executor,
                std::span<const uint8_t> payload,
                const std::shared_ptr<CaptureContext>& context, uint32_t bypassMark, const udpEndpoint& source,
                const udpEndpoint& destination);

// The read loop of one transparent UDP listener (opened with the original
// destination option); ends when receiving fails, which stops routing
// unless capture is closing.
asio::awaitable<void> receiveUDP(FlowTable& flows, RelayEvents& engine, RelayRuntime& runtime,
                                 std::shared_ptr<asio::ip::udp::socket> listener,
                                 std::shared_ptr<CaptureContext> context, uint32_t bypassMark);

}  // namespace velnor
