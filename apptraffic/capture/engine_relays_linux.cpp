/*
 * Opens and closes the transparent TCP and UDP sockets of one installed capture, for IPv4 and
 * IPv6. Opening fills the capture record with a context, a relay runtime and the bound ports, and
 * starts one detached coroutine per socket that shares the engine and its flows_. Closing works
 * from the same record: it cancels the context, closes the listeners, then the tracked flows, and
 * shuts the runtime down last.
 */
#include "apptraffic/capture/engine_linux.h"

// GCC 12 reports the frame allocation of Asio coroutines as mismatched
// new/delete; Asio pairs its own operator new and delete for the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/relay/relay_linux.h"
#include "apptraffic/relay/relay_udp_linux.h"

namespace velnor {

// ---------------------------------------------------------------------------
// The installed relays

std::shared_ptr<RelayRuntime> Engine::relayRuntime() const { return installed()->relays; }

std::pair<uint16_t, uint16_t> Engine::relayPorts() const {
  // Read once, so that both ports come from the same record.
  auto record = installed();
  return {record->tcpPort, record->udpPort};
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
  // The hook needs an open descriptor, and it runs before bind so that what it sets is in force
  // before the socket can receive anything.
  if (auto hooked = hook(socket.native_handle(), network); !hooked) return hooked.error();
  socket.bind({host, port}, ec);
  if (ec) return systemError(ec);
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) {
    socket.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return systemError(ec);
  }
  // Asked back from the socket because a `port` of 0 lets the kernel choose the number.
  auto local = socket.local_endpoint(ec);
  if (ec) return systemError(ec);
  return local.port();
}

}  // namespace

// A failure part-way returns at once and undoes nothing: sockets opened earlier stay registered
// and their coroutines stay started. The record already holds the context and runtime that
// closeRelays works from.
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
    // A 0 becomes the real number here: if IPv4 was given 40001, the second pass asks for 40001 as
    // well, and the whole call fails if IPv6 cannot have it.
    installed.tcpPort = *port;
    runtime->addListener(listener);
    // The runtime goes in as a bare pointer, so this argument does not keep it alive; the record's
    // shared_ptr does. The listener and the context are shared with the coroutine.
    asio::co_spawn(io, Relays::acceptTCP(flows_, *this, runtime.get(), listener, context, mark), asio::detached);

    // UDP, with the original destination of every datagram.
    asio::io_context& packetIo = runtime->next();
    auto packet = std::make_shared<asio::ip::udp::socket>(packetIo);
    port = openTransparent(*packet, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), v6 ? "udp6" : "udp4", host,
                           installed.udpPort, packetHook);
    if (!port) return wrapped(kTextOpenUDP, port.error().text());
    // Kept apart from the TCP port: the two numbers may differ, but each is the same in both
    // families.
    installed.udpPort = *port;
    runtime->addPacketSocket(packet);
    asio::co_spawn(packetIo, receiveUDP(flows_, *this, *runtime, packet, context, mark), asio::detached);
  }
  return success();
}

void Engine::closeRelays(const installedCapture& installed) {
  const std::shared_ptr<RelayRuntime>& runtime = installed.relays;
  const std::shared_ptr<CaptureContext>& context = installed.context;
  // Cancelled first, so that nothing ended from here on is recorded.
  if (context) context->cancel();
  if (!runtime) return;
  // Listeners close before the flows are swept, so that no new connection comes in behind the
  // sweep. The runtime goes last because the sockets were made on its io contexts.
  runtime->closeListeners();
  flows_.closeTracked();
  runtime->shutdown();
}

}  // namespace velnor
