#include "apptraffic/relay/relay_linux.h"

// GCC 12 reports the frame allocation of Asio coroutines as mismatched
// new/delete; Asio pairs its own operator new and delete for the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "apptraffic/decision/capture_context.h"

namespace velnor {

tcpSession::tcpSession(FlowTable& flows, FlowKey flow, const std::shared_ptr<flowDecision>& decision,
                       std::string eventId, Connection client, std::shared_ptr<CaptureContext> context,
                       uint32_t bypassMark)
    : flows_(flows),
      flow_(std::move(flow)),
      decision_(decision),
      eventId_(std::move(eventId)),
      client_(std::move(client)),
      context_(std::move(context)),
      bypassMark_(bypassMark) {}

bool tcpSession::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void tcpSession::close() {
  auto self = shared_from_this();  // the decision may hold the last reference
  Connection server;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    server = std::move(server_);
  }
  flows_.untrack(client_);
  flows_.untrack(server);
  // A later connection on the same 5-tuple needs a fresh decision; the
  // program's last packets on this one still go to the relay path (which
  // answers or drops them), never decided as a new flow.
  auto decision = decision_.lock();
  flows_.withFlows([&](FlowTable::View& view) {
    auto it = view.flows.find(flow_);
    const bool ours = it != view.flows.end() && decision && it->second == decision;
    if (view.active && (ours || it == view.flows.end()))
      view.ended.ended(flow_, endedRoute::capture, std::chrono::steady_clock::now());
    if (!decision) return;
    if (ours) view.flows.erase(it);
    if (decision->tcp.get() == this) decision->tcp.reset();
  });
}

void tcpSession::closeUnowned() {
  unowned_.store(true);
  close();
}

asio::awaitable<void> Relays::acceptTCP(FlowTable& flows, RelayEvents& engine, RelayRuntime* runtime,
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
    flows.withFlows([&](FlowTable::View& view) {
      if (!view.running()) return;
      auto it = view.flows.find(key);
      if (it == view.flows.end()) return;
      const auto& decision = it->second;
      if (decision->bypassing() || decision->route.blocked || decision->tcp) return;
      session = std::make_shared<tcpSession>(flows, key, decision, decision->diagnosticID, client, context, bypassMark);
      decision->tcp = session;
      snapshot = view.snapshot;
      generation = view.generation;
      route = decision->route;
    });
    if (!session) {
      client->close();
      continue;
    }
    if (!flows.track(client, generation)) {
      session->close();
      continue;
    }
    asio::co_spawn(client->executor(),
                   relayTCP(flows, engine, session, std::move(snapshot), generation, std::move(route)), asio::detached);
  }
}

asio::awaitable<void> Relays::relayTCP(FlowTable& flows, RelayEvents& engine, std::shared_ptr<tcpSession> session,
                                       std::shared_ptr<const Snapshot> snapshot, uint64_t generation, Route route) {
  // Closes the session on every way out unless the copies took it over.
  struct Closer {
    std::shared_ptr<tcpSession> session;
    ~Closer() {
      if (session) session->close();
    }
  } closer{session};

  const SocksAddress destination = socksAddress(session->flow_.destination, session->flow_.destinationPort);
  auto dialed = co_await dialSOCKS(flows, engine, session->context_, session->bypassMark_, std::move(snapshot),
                                   kSocksCommandConnect, destination, route, generation);
  if (!dialed) {
    if (!session->context_->cancelled())
      flows.recordDiagnosticError(session->eventId_, std::string(kTextRelayDialFailed));
    co_return;
  }
  {
    MutexLock lock(session->mu_);
    if (!session->closed_) session->server_ = dialed->connection;
  }
  if (session->closed()) {
    flows.untrack(dialed->connection);
    co_return;
  }
  // Both directions run on this thread; the last one to end closes.
  session->copies_ = 2;
  closer.session.reset();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, copyDirection(flows, session, true), asio::detached);
  co_await copyDirection(flows, session, false);
}

asio::awaitable<void> Relays::copyDirection(FlowTable& flows, std::shared_ptr<tcpSession> session, bool toCore) {
  Connection server;
  {
    MutexLock lock(session->mu_);
    server = session->server_;
  }
  if (server) {
    RelayConnection& from = toCore ? *session->client_ : *server;
    RelayConnection& to = toCore ? *server : *session->client_;
    const asio::error_code ec = co_await copyStream(from, to, kRelayCopyMethod);
    if (!ec && toCore) session->applicationEnded_ = true;
    // A clean end only half-closes, so the other direction can finish.
    asio::error_code ignored;
    to.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    if (!ec && !toCore) co_await awaitAcknowledged(to);
    if (ec) {
      // A program that sent all it had and then closed its socket is done:
      // the flow sweep then closes the session while the answer's direction
      // still waits, and that cut loses nothing anyone could read.
      const bool programDone = !toCore && session->applicationEnded_ && session->unowned_.load();
      if (!session->context_->cancelled() && !programDone)
        flows.recordDiagnosticError(session->eventId_, std::string(kTextRelayBroken));
      session->client_->close();
      server->close();
    }
  }
  if (--session->copies_ == 0) session->close();
}

}  // namespace velnor
