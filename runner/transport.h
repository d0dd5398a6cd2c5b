// The client's end of the helper's per-user control socket: find and vet the
// socket and the recovery marker, connect to a root peer, and move one
// length-prefixed JSON frame each way under a deadline and a cancellation
// predicate. Failures are std::runtime_error carrying the text the UI shows.
// Everything here runs on the bridge's worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace app_traffic {

// Largest frame body in either direction.
inline constexpr std::size_t kMaxFrameBytes = 5'242'880;

// Results of Connect() that are not descriptors.
inline constexpr int kNoHelper = -1;  // no socket file and no recovery marker
inline constexpr int kLeftover = -2;  // marker without socket, or nobody accepting

// Returns true when the exchange must be abandoned; evaluated before every wait.
using CancelPredicate = std::function<bool()>;

// Owns one file descriptor; closes it on scope exit when it is 0 or more.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "/run/velnor-app-traffic-<uid>.sock" for the process's real user id, and
// the helper's recovery marker beside it.
std::string SocketPath();
std::string RecoveryMarkerPath();

// A connected, non-blocking, close-on-exec stream socket to a root peer (the
// caller owns it), kNoHelper or kLeftover; throws on a socket or marker that
// fails its checks, or a peer that is not root.
int Connect();

// Sends `request` as one frame and returns the response body. One deadline,
// now + timeout_ms, covers the whole exchange. The descriptor is left open.
std::string ExchangeFrame(const Descriptor& fd, const std::string& request,
                          const CancelPredicate& cancelled, std::int32_t timeout_ms);

// Moves exactly `length` bytes (sending when `sending`, else receiving),
// polling at most 50 ms at a time.
void Transfer(const Descriptor& fd, void* buffer, std::size_t length, bool sending,
              std::chrono::steady_clock::time_point deadline, const CancelPredicate& cancelled);

}  // namespace app_traffic
