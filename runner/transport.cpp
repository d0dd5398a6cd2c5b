/*
 * Connect() turns what lies at the socket path into a connection or a reason why there is none.
 * ExchangeFrame() then runs one request and one answer over that descriptor with four Transfer()
 * calls: length out, body out, length in, body in. They share one absolute deadline, so a slow
 * early step leaves less time for the later ones. Transfer() goes back to its loop head after
 * every wake, where cancellation and time are tested again. A failed exchange may leave the stream
 * in the middle of a frame, so its descriptor must not carry another one.
 */
#include "runner/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace app_traffic {

// Non-blocking, so that Clear() on a counter of zero returns with EAGAIN instead of hanging the
// waiting thread.
CancelEvent::CancelEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no wait could be cancelled; the process is out of descriptors.
  if (!fd_) std::abort();
}

void CancelEvent::Notify() const {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then it is readable anyway.
  while (::write(fd_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// One read takes the whole counter and sets it to zero, so three Notify() calls before it cost a
// single wake.
void CancelEvent::Clear() const {
  std::uint64_t count = 0;
  while (::read(fd_.get(), &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

std::string SocketPath() { return velnor::controlSocketPath(static_cast<std::uint32_t>(::getuid())); }

std::string RecoveryMarkerPath() { return velnor::recoveryMarkerPath(static_cast<std::uint32_t>(::getuid())); }

Outcome<Connection> Connect() {
  const uid_t uid = ::getuid();
  const std::string path = SocketPath();
  struct stat st {};
  // lstat() does not follow links, so a symbolic link at this path fails the S_ISSOCK test below,
  // whatever it points to.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Failed("无法检查应用分流控制通道");
    struct stat marker {};
    if (::lstat(RecoveryMarkerPath().c_str(), &marker) != 0) {
      if (errno == ENOENT) return Connection{Reach::kNoHelper, {}};
      return Failed("无法检查应用分流恢复状态");
    }
    // The marker counts only as a root-owned regular file with a single name that group and others
    // cannot write: mode 0644 passes, 0664 leaves 020 and fails.
    if (!S_ISREG(marker.st_mode) || marker.st_uid != 0 || marker.st_nlink != 1 ||
        (marker.st_mode & 022) != 0) {
      return Failed("应用分流恢复状态权限无效");
    }
    return Connection{Reach::kLeftover, {}};
  }
  // No permission bit may be set for group or others: 0600 passes, 0660 leaves 060 and fails.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return Failed("应用分流控制通道权限无效");
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Failed("无法创建应用分流控制连接");

  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Equal size is refused too, because the copy below includes the terminating NUL: with the 108
  // bytes of Linux, a path may have 107.
  if (path.size() >= sizeof(address.sun_path)) return Failed("应用分流辅助程序连接失败");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The socket file exists but no process listens on it any more.
    if (errno == ECONNREFUSED) return Connection{Reach::kLeftover, {}};
    // A non-blocking connect to a full listen queue reports EAGAIN; that is a
    // failure, not a leftover.
    return Failed("应用分流辅助程序连接失败");
  }

  // The socket file belongs to the user, so its owner does not tell who listens. The kernel's
  // record of the peer does, and it must name root.
  ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials) || credentials.uid != 0) {
    return Failed("应用分流辅助程序身份验证失败");
  }
  return Connection{Reach::kConnected, std::move(fd)};
}

Outcome<void> Transfer(const UniqueFd& fd, void* buffer, std::size_t length, bool sending,
                       std::chrono::steady_clock::time_point deadline, const CancelWatch& watch) {
  auto* cursor = static_cast<char*>(buffer);
  // poll() skips an entry whose descriptor is -1 and reports nothing for it, so the same array
  // works without a cancel event.
  pollfd entries[2] = {
      {fd.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0},
      {watch.event != nullptr ? watch.event->fd() : -1, POLLIN, 0},
  };
  // A length of zero succeeds at once, without a look at the deadline or the cancellation.
  while (length > 0) {
    if (watch.Cancelled()) return Cancelled();
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends here. poll() therefore gets at
    // least 1; a negative value would make it wait without limit.
    if (remaining.count() < 1) return Failed("应用分流控制通道超时");
    entries[0].revents = entries[1].revents = 0;
    const int ready = ::poll(entries, 2, static_cast<int>(std::min<long long>(remaining.count(), 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Failed("应用分流控制通道不可用");
    }
    // Looked at before the socket: when both are ready, the cancellation test runs before any more
    // bytes move. A wake that cancels nothing costs just one more round.
    if (entries[1].revents != 0) {
      // Cleared before the test above runs again, so a cancellation that
      // comes after this point wakes the next wait.
      watch.event->Clear();
      continue;
    }
    // POLLERR and POLLHUP also get past this line, so that send() or recv() reports the broken
    // connection.
    if (entries[0].revents == 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // process.
    const ssize_t moved = sending ? ::send(fd.get(), cursor, length, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::recv(fd.get(), cursor, length, MSG_DONTWAIT);
    if (moved < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Failed("应用分流控制通道已断开");
    }
    // For recv() zero means that the peer closed before all the bytes came, which is a failure
    // even if some had arrived.
    if (moved == 0) return Failed("应用分流控制通道已断开");
    cursor += moved;
    length -= static_cast<std::size_t>(moved);
  }
  return {};
}

Outcome<std::string> ExchangeFrame(const UniqueFd& fd, const std::string& request, const CancelWatch& watch,
                                   std::int32_t timeout_ms) {
  if (request.empty() || request.size() > velnor::kMaxControlBody) return Failed("应用分流请求大小无效");
  // A timeout of zero or less gives a deadline already reached, so the first Transfer() fails
  // before a byte is sent.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));

  unsigned char header[4];
  const auto size = static_cast<std::uint32_t>(request.size());
  // The length goes out with its highest byte first: 300 bytes become 0, 0, 1, 44.
  header[0] = static_cast<unsigned char>(size >> 24);
  header[1] = static_cast<unsigned char>(size >> 16);
  header[2] = static_cast<unsigned char>(size >> 8);
  header[3] = static_cast<unsigned char>(size);
  if (auto sent = Transfer(fd, header, sizeof(header), true, deadline, watch); !sent) return sent.error();
  // Transfer() takes one writable pointer for both directions; when sending it only reads from it,
  // so the request stays unchanged.
  if (auto sent = Transfer(fd, const_cast<char*>(request.data()), request.size(), true, deadline, watch); !sent)
    return sent.error();

  if (auto received = Transfer(fd, header, sizeof(header), false, deadline, watch); !received)
    return received.error();
  const std::uint32_t announced = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                  (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Tested before the string is made, so a bad length can neither cause a huge allocation nor
  // start a wait for bytes beyond the limit.
  if (announced == 0 || announced > velnor::kMaxControlBody) return Failed("应用分流响应大小无效");
  std::string response(announced, '\0');
  if (auto received = Transfer(fd, response.data(), response.size(), false, deadline, watch); !received)
    return received.error();
  return response;
}

}  // namespace app_traffic
