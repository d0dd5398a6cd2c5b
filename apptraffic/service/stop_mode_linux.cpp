#include "apptraffic/service/stop_mode_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "apptraffic/base/control_lock.h"
#include "apptraffic/service/control_protocol.h"
#include "apptraffic/service/control_server_linux.h"
#include "apptraffic/base/fd.h"
#include "apptraffic/capture/recovery_linux.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

namespace {

constexpr std::string_view kStopRequest = R"({"method":"stop"})";
constexpr std::string_view kTextUnconfirmed = "捕获停止尚未确认";

// Reads exactly `out.size()` bytes before `deadline`.
Outcome readAllBefore(int fd, std::span<char> out, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < out.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("read: i/o timeout");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll");
    }
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return Error("read: unexpected end of stream");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return errnoError("read");
    }
  }
  return success();
}

// No helper answers: remove what an earlier one left, under the user's lock.
Outcome cleanUpWithoutHelper(uint32_t uid, const std::string& socketPath) {
  auto lock = lockUser(uid);
  if (!lock) return lock.error();
  if (auto cleaned = CleanupStale(uid); !cleaned) return cleaned;
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return success();
    return errnoError("lstat " + socketPath);
  }
  if (!S_ISSOCK(st.st_mode)) return Error("残留控制路径无效");
  if (::unlink(socketPath.c_str()) != 0) return errnoError("remove " + socketPath);
  return success();
}

Outcome askToStop(int fd) {
  auto peer = socketPeer(fd);
  if (!peer || peer->uid != 0) return Error("辅助程序身份无效");
  const auto deadline = std::chrono::steady_clock::now() + kStopExchangeLimit;
  auto frame = encodeFrame(kStopRequest);
  if (!frame) return frame.error();
  if (auto written = writeAllBefore(fd, *frame, deadline); !written) return written;

  std::array<uint8_t, 4> header{};
  if (auto read = readAllBefore(fd, std::span(reinterpret_cast<char*>(header.data()), header.size()), deadline); !read)
    return read;
  auto length = frameBodyLength(header);
  if (!length) return Error(std::string(kTextBadResponseSize));
  std::string body(*length, '\0');
  if (auto read = readAllBefore(fd, std::span(body.data(), body.size()), deadline); !read) return read;

  Json response = Json::parse(body, nullptr, false);
  if (response.is_discarded() || !response.is_object()) return Error(std::string(kTextUnconfirmed));
  auto active = response.find("active");
  if (active == response.end() || !active->is_boolean() || active->get<bool>()) return Error(std::string(kTextUnconfirmed));
  auto error = response.find("error");
  if (error != response.end() && error->is_string() && !error->get<std::string>().empty())
    return Error(error->get<std::string>());
  return success();
}

}  // namespace

Outcome stopRunning(uint32_t uid) { return stopRunningAt(uid, controlSocketPath(uid)); }

Outcome stopRunningAt(uint32_t uid, const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return Error("无法确认现有捕获已停止");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error("无法确认现有捕获已停止");
  // A Unix stream connect waits for room in the listener's backlog at most
  // as long as the send time-out allows.
  timeval limit{static_cast<time_t>(kStopConnectLimit.count()), 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return Error("无法确认现有捕获已停止");
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return cleanUpWithoutHelper(uid, socketPath);
    return Error("无法确认现有捕获已停止");
  }
  return askToStop(fd.get());
}

}  // namespace velnor
