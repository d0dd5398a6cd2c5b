#include "apptraffic/relay/relay_linux.h"

// GCC 12 reports the frame allocation of Asio coroutines as mismatched
// new/delete; Asio pairs its own operator new and delete for the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string.h>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/relay/core_listener_linux.h"

namespace velnor {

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

asio::awaitable<Result<CoreConnection>> dialSOCKS(FlowTable& flows, RelayEvents& engine,
                                                  std::shared_ptr<CaptureContext> context,
                                                  uint32_t bypassMark, std::shared_ptr<const Snapshot> snapshot,
                                                  uint8_t command, SocksAddress destination, Route route,
                                                  uint64_t generation) {
  const Error connectFailed{std::string(kTextCoreConnect)};
  auto executor = co_await asio::this_coro::executor;

  // The connect, marked so the capture table lets it pass, within 3 s.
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
  if (!checkCoreConnection(connection->socket().native_handle(), snapshot->port, engine.uid())) {
    connection->close();
    co_return connectFailed;
  }

  // Tracked from here on, under the generation the flow was decided in.
  if (!flows.track(connection, generation)) co_return Error(std::string(kTextCapturePaused));
  auto fail = [&flows, &connection](Error error) {
    flows.untrack(connection);
    return error;
  };

  // The whole handshake within 5 s.
  Deadline limit(connection, kCoreHandshakeLimit);
  auto& sock = connection->socket();

  // Greeting: username/password is the only method offered.
  if (auto wrote = co_await writeBytes(sock, kSocksGreeting); !wrote) co_return fail(wrote.error());
  std::array<uint8_t, 2> reply{};
  // (co_await stays out of compound conditions: GCC 12 miscompiles them.)
  const bool selected = co_await readExactly(sock, reply);
  if (!selected || !checkMethodSelection(reply)) co_return fail(Error(std::string(kTextCoreMethod)));

  // The credentials. Nothing goes out for credentials that do not fit; the buffer that
  // held them is wiped right after the write, whatever its outcome.
  auto request = socksAuthRequest(route.username.reveal(), route.password.reveal());
  if (!request) co_return fail(request.error());
  auto wrote = co_await writeBytes(sock, *request);
  wipe(*request);
  if (!wrote) co_return fail(wrote.error());

  // The core accepts the credentials.
  const bool answered = co_await readExactly(sock, reply);
  if (!answered || !checkAuthReply(reply)) co_return fail(Error(std::string(kTextCoreAuthentication)));

  // The command and the core's reply with its bound address.
  auto message = socksRequest(command, destination.bytes());
  if (auto sent = co_await writeBytes(sock, message); !sent) co_return fail(sent.error());
  auto bound = co_await readSOCKSReply(sock);
  if (!bound) co_return fail(bound.error());

  // No deadline from here on: a long idle relay is not cut.
  limit.disarm();
  if (connection->closed()) co_return fail(Error(std::string(kTextCoreRejected)));
  co_return CoreConnection{connection, bound->address, bound->port};
}

}  // namespace velnor
