// The client's end of the helper's per-user control socket: find and vet the
// socket and the recovery marker, connect to a root peer, and move one
// length-prefixed JSON frame each way (velnor::kMaxControlBody at most)
// under a deadline. A wait ends early when the cancel event wakes it and the
// exchange's own test says it was cancelled. Failures carry the text the UI
// shows. Everything here runs on the bridge's worker thread, except
// CancelEvent::Notify.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "apptraffic/base/control_wire.h"
#include "apptraffic/base/fd.h"
#include "runner/outcome.h"

namespace app_traffic {

using velnor::UniqueFd;

// What Connect() found at the socket path.
enum class Reach {
  kConnected,  // a root peer accepted: the connection's descriptor is set
  kNoHelper,   // no socket file and no recovery marker
  kLeftover,   // marker without socket, or nobody accepting
};

struct Connection {
  Reach reach = Reach::kNoHelper;
  UniqueFd fd;  // only for kConnected
};

// Wakes the one thread that waits in Transfer whenever something may have
// been cancelled: another thread changes what the waiter's test reads, then
// calls Notify(). The waiter clears the event before it looks, so a wake is
// never lost and never counted twice.
class CancelEvent {
 public:
  CancelEvent();  // an eventfd; aborts when none can be made
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  int fd() const { return fd_.get(); }
  // Any thread.
  void Notify() const;
  // The waiting thread: consumes every wake so far.
  void Clear() const;

 private:
  UniqueFd fd_;
};

// How a wait learns that its exchange is cancelled: `event` wakes it (none:
// only the test before the first wait counts), `cancelled` then decides.
struct CancelWatch {
  const CancelEvent* event = nullptr;
  std::function<bool()> cancelled;

  bool Cancelled() const { return cancelled && cancelled(); }
};

// "/run/velnor-app-traffic-<uid>.sock" for the process's real user id, and
// the helper's recovery marker beside it.
std::string SocketPath();
std::string RecoveryMarkerPath();

// A connected, non-blocking, close-on-exec stream socket to a root peer, or
// what was found instead; a failure for a socket or marker that fails its
// checks, or a peer that is not root.
Outcome<Connection> Connect();

// Sends `request` as one frame and returns the response body. One deadline,
// now + timeout_ms, covers the whole exchange. The descriptor is left open.
Outcome<std::string> ExchangeFrame(const UniqueFd& fd, const std::string& request, const CancelWatch& watch,
                                   std::int32_t timeout_ms);

// Moves exactly `length` bytes (sending when `sending`, else receiving),
// waiting for the socket or the cancel event until the deadline.
Outcome<void> Transfer(const UniqueFd& fd, void* buffer, std::size_t length, bool sending,
                       std::chrono::steady_clock::time_point deadline, const CancelWatch& watch);

}  // namespace app_traffic
