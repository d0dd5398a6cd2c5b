#include "runner/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace app_traffic {
namespace {

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Descriptor::~Descriptor() { reset(); }

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string SocketPath() {
  return "/run/velnor-app-traffic-" + std::to_string(static_cast<unsigned>(::getuid())) + ".sock";
}

std::string RecoveryMarkerPath() { return SocketPath() + ".recovery"; }

int Connect() {
  const uid_t uid = ::getuid();
  const std::string path = SocketPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) Fail("无法检查应用分流控制通道");
    struct stat marker {};
    if (::lstat(RecoveryMarkerPath().c_str(), &marker) != 0) {
      if (errno == ENOENT) return kNoHelper;
      Fail("无法检查应用分流恢复状态");
    }
    if (!S_ISREG(marker.st_mode) || marker.st_uid != 0 || marker.st_nlink != 1 ||
        (marker.st_mode & 022) != 0) {
      Fail("应用分流恢复状态权限无效");
    }
    return kLeftover;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    Fail("应用分流控制通道权限无效");
  }

  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) Fail("无法创建应用分流控制连接");

  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) Fail("应用分流辅助程序连接失败");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ECONNREFUSED) return kLeftover;
    // A non-blocking connect to a full listen queue reports EAGAIN; that is a
    // failure, not a leftover.
    Fail("应用分流辅助程序连接失败");
  }

  ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials) || credentials.uid != 0) {
    Fail("应用分流辅助程序身份验证失败");
  }
  return fd.release();
}

void Transfer(const Descriptor& fd, void* buffer, std::size_t length, bool sending,
              std::chrono::steady_clock::time_point deadline, const CancelPredicate& cancelled) {
  auto* cursor = static_cast<char*>(buffer);
  pollfd entry {fd.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0};
  while (length > 0) {
    if (cancelled && cancelled()) Fail("service_action_cancelled");
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() < 1'000'000) Fail("应用分流控制通道超时");
    const long long whole_ms = remaining.count() / 1'000'000;
    entry.revents = 0;
    const int ready = ::poll(&entry, 1, static_cast<int>(whole_ms < 50 ? whole_ms : 50));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("应用分流控制通道不可用");
    }
    if (ready == 0) continue;
    const ssize_t moved = sending ? ::send(fd.get(), cursor, length, MSG_NOSIGNAL | MSG_DONTWAIT)
                                  : ::recv(fd.get(), cursor, length, MSG_DONTWAIT);
    if (moved < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      Fail("应用分流控制通道已断开");
    }
    if (moved == 0) Fail("应用分流控制通道已断开");
    cursor += moved;
    length -= static_cast<std::size_t>(moved);
  }
}

std::string ExchangeFrame(const Descriptor& fd, const std::string& request,
                          const CancelPredicate& cancelled, std::int32_t timeout_ms) {
  if (request.empty() || request.size() > kMaxFrameBytes) Fail("应用分流请求大小无效");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));

  unsigned char header[4];
  const auto size = static_cast<std::uint32_t>(request.size());
  header[0] = static_cast<unsigned char>(size >> 24);
  header[1] = static_cast<unsigned char>(size >> 16);
  header[2] = static_cast<unsigned char>(size >> 8);
  header[3] = static_cast<unsigned char>(size);
  Transfer(fd, header, sizeof(header), true, deadline, cancelled);
  Transfer(fd, const_cast<char*>(request.data()), request.size(), true, deadline, cancelled);

  Transfer(fd, header, sizeof(header), false, deadline, cancelled);
  const std::uint32_t announced = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                  (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (announced == 0 || announced > kMaxFrameBytes) Fail("应用分流响应大小无效");
  std::string response(announced, '\0');
  Transfer(fd, response.data(), response.size(), false, deadline, cancelled);
  return response;
}

}  // namespace app_traffic
