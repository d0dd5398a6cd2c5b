// The helper's control socket server: one request and one response per
// connection, client authorization against the bound host process, and
// supervision of that host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "apptraffic/service/control_protocol.h"
#include "apptraffic/routing/engine_status.h"
#include "apptraffic/base/fd.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/base/mutex.h"
#include "apptraffic/base/result.h"

namespace velnor {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<PeerCredentials> socketPeer(int fd);

// Creates the listening socket at `path` with mode 0600 and owner `uid`. The
// socket is bound under a temporary name in the same directory and renamed
// into place only once its mode and owner are final, so no client ever sees
// it with the wrong ones.
Result<UniqueFd> listenControlSocket(const std::string& path, uid_t uid);

// Removes the sockets left under listenControlSocket's temporary names for
// `path` (a helper that died between bind and rename). Only sockets with
// exactly such a name go; call it while holding the user's lock.
void removeStaleControlTemporaries(const std::string& path);

// Writes all of `data` to a stream socket before `deadline`.
Outcome writeAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

class controlServer {
 public:
  static constexpr int kMaxConnections = 16;
  static constexpr auto kIoDeadline = std::chrono::seconds(5);
  static constexpr auto kMonitorTick = std::chrono::seconds(1);
  static constexpr auto kIdleLimit = std::chrono::seconds(30);

  // `io` runs the sockets and timers; `blocking` runs everything done under
  // the server mutex (engine operations, /proc reads, response writes), so a
  // long engine operation never stalls the accept loop or other reads.
  controlServer(asio::io_context& io, asio::thread_pool& blocking, std::unique_ptr<controlEngine> engine,
                hostIdentity host);

  // Signals the end of serving once; later calls do nothing. Thread-safe.
  void finish();
  bool finished() const { return done_.load(); }
  // Runs on the io thread when `finish` is first called.
  void onDone(std::function<void()> callback) { onDone_ = std::move(callback); }

  // Accepts connections until accepting fails (for example when the listener
  // is closed after `finish`).
  asio::awaitable<void> acceptLoop(asio::local::stream_protocol::acceptor& listener);
  asio::awaitable<void> monitorHost();

  // Shutdown: marks the server stopping, stops the engine and removes the
  // socket file. Returns the error that replaces the helper's result.
  Outcome shutdown(const std::string& socketPath);

  // Exposed for tests of the authorization rules.
  Outcome authorize(const PeerCredentials& peer) REQUIRES(mu_);

 private:
  // Whether a connection from `peer` may take a slot: root (for its stop) or
  // the bound client program, either the bound process itself or a new
  // instance of it once the bound one is gone. Runs on the io thread.
  bool admits(const PeerCredentials& peer);
  asio::awaitable<void> serve(asio::local::stream_protocol::socket conn, PeerCredentials peer);
  void handleLocked(int fd, const PeerCredentials& peer, const controlRequest& request) EXCLUDES(mu_);
  bool monitorTick(std::chrono::steady_clock::time_point idleLimit) EXCLUDES(mu_);
  // The bound client as admission sees it.
  hostIdentity boundHost() EXCLUDES(hostMu_);

  asio::io_context& io_;
  asio::thread_pool& blocking_;
  Mutex mu_ ACQUIRED_BEFORE(hostMu_);
  std::unique_ptr<controlEngine> engine_ PT_GUARDED_BY(mu_);
  // `host_` changes under both `mu_` and `hostMu_`; admission reads it under
  // `hostMu_` alone, so it never waits for a request in progress.
  Mutex hostMu_;
  hostIdentity host_ GUARDED_BY(hostMu_);
  bool hostLost_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool seenActive_ GUARDED_BY(mu_) = false;
  std::atomic<bool> done_{false};
  std::once_flag once_;
  std::function<void()> onDone_;
  asio::steady_timer monitorTimer_;
  int freeSlots_ = kMaxConnections;  // touched only on the io thread
};

}  // namespace velnor
