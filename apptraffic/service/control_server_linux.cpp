#include "apptraffic/service/control_server_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace velnor {

namespace {

using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `f` on the blocking pool and resumes the caller on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> runBlocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

// Reads exactly buffer-size bytes unless the deadline passes first.
asio::awaitable<bool> readBefore(stream_protocol::socket& conn, asio::mutable_buffer buffer,
                                 asio::steady_timer& deadline) {
  auto result = co_await (asio::async_read(conn, buffer, kTuple) || deadline.async_wait(kTuple));
  if (result.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(result);
  co_return !ec && n == buffer.size();
}

}  // namespace

Result<PeerCredentials> socketPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errnoError("getsockopt SO_PEERCRED");
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

namespace {

// "<dir>/.<name>." followed by the binding helper's pid.
std::string temporaryPrefix(const std::string& path) {
  auto slash = path.rfind('/');
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".";
}

}  // namespace

void removeStaleControlTemporaries(const std::string& path) {
  const std::string prefix = temporaryPrefix(path);
  const size_t slash = prefix.rfind('/');
  const std::string dir = slash == 0 ? "/" : prefix.substr(0, slash);
  const std::string_view namePrefix = std::string_view(prefix).substr(slash + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(namePrefix)) continue;
    std::string_view pid = name.substr(namePrefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    stale.emplace_back(name);
  }
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
      ::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
  }
}

Result<UniqueFd> listenControlSocket(const std::string& path, uid_t uid) {
  std::string temp = temporaryPrefix(path) + std::to_string(::getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (temp.size() >= sizeof addr.sun_path) return Error("control socket path too long: " + path);
  std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError("socket");
  ::unlink(temp.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoError("bind " + temp);
  auto fail = [&](const char* what) {
    Error e = errnoError(std::string(what) + " " + path);
    ::unlink(temp.c_str());
    return e;
  };
  if (::chmod(temp.c_str(), 0600) != 0) return fail("chmod");
  if (::chown(temp.c_str(), uid, static_cast<gid_t>(-1)) != 0) return fail("chown");
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen");
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) return fail("rename");
  return fd;
}

Outcome writeAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Error("short write");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError("write");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("write: i/o timeout");
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return success();
}

controlServer::controlServer(asio::io_context& io, asio::thread_pool& blocking, std::unique_ptr<controlEngine> engine,
                             hostIdentity host)
    : io_(io), blocking_(blocking), engine_(std::move(engine)), host_(std::move(host)), monitorTimer_(io) {}

void controlServer::finish() {
  std::call_once(once_, [this] {
    done_.store(true);
    asio::post(io_, [this] {
      monitorTimer_.cancel();
      if (onDone_) onDone_();
    });
  });
}

asio::awaitable<void> controlServer::acceptLoop(stream_protocol::acceptor& listener) {
  for (;;) {
    auto [ec, conn] = co_await listener.async_accept(kTuple);
    if (ec) co_return;
    // A connection must be worth serving before it takes a slot or is read:
    // otherwise any process of the user could keep every slot busy with idle
    // connections and lock the bound client out.
    auto peer = socketPeer(conn.native_handle());
    if (freeSlots_ == 0 || !peer || !admits(*peer)) {
      std::error_code ignored;
      conn.close(ignored);
      continue;
    }
    --freeSlots_;
    asio::co_spawn(io_, serve(std::move(conn), *peer), [this](std::exception_ptr) { ++freeSlots_; });
  }
}

bool controlServer::admits(const PeerCredentials& peer) {
  // Root is told apart only by its request: it may ask for a stop.
  if (peer.uid == 0) return true;
  MutexLock lock(hostMu_);
  if (peer.uid != host_.uid) return false;
  // Short /proc reads only; the full check with its takeover runs later
  // under the server mutex.
  auto identity = readHost(peer.pid);
  if (!identity || identity->uid != host_.uid || identity->executable != host_.executable) return false;
  return *identity == host_ || !alive(host_);
}

asio::awaitable<void> controlServer::serve(stream_protocol::socket conn, PeerCredentials peer) {
  asio::steady_timer deadline(io_, kIoDeadline);
  std::array<uint8_t, 4> header{};
  if (!co_await readBefore(conn, asio::buffer(header), deadline)) co_return;
  auto length = frameBodyLength(header);
  if (!length) co_return;
  std::string body(*length, '\0');
  if (!co_await readBefore(conn, asio::buffer(body), deadline)) co_return;
  auto request = decodeStrict<controlRequest>(body);
  if (!request) co_return;
  const int fd = conn.native_handle();
  co_await runBlocking(blocking_, [&] {
    handleLocked(fd, peer, *request);
    return true;
  });
}

void controlServer::handleLocked(int fd, const PeerCredentials& peer, const controlRequest& request) {
  MutexLock lock(mu_);
  // Root may always ask for a stop: that is how the forced stop reaches a
  // helper whose client is gone.
  if (!(peer.uid == 0 && request.method == "stop")) {
    if (!authorize(peer)) return;
  }
  DispatchResult result = dispatch(*engine_, stopping_, request);
  if (auto frame = encodeFrame(encodeResponse(result.response))) {
    (void)writeAllBefore(fd, *frame, std::chrono::steady_clock::now() + kIoDeadline);
  }
  if (result.stopAndExit) finish();
}

hostIdentity controlServer::boundHost() {
  MutexLock lock(hostMu_);
  return host_;
}

Outcome controlServer::authorize(const PeerCredentials& peer) {
  // Only this thread, holding mu_, changes the bound client.
  const hostIdentity host = boundHost();
  if (peer.uid != host.uid) return Error("控制进程用户身份不匹配");
  auto identity = readHost(peer.pid);
  if (!identity || identity->uid != host.uid || identity->executable != host.executable)
    return Error("控制程序身份不匹配");
  if (*identity == host) return success();
  if (alive(host)) return Error("另一个客户端仍在运行");
  // The bound client is gone and another instance of it took its place:
  // capture installed for the old one must not survive the takeover.
  if (auto stopped = engine_->Stop(); !stopped) return stopped.error();
  engine_->SetHostPID(identity->pid);
  {
    MutexLock hostLock(hostMu_);
    host_ = *identity;
  }
  hostLost_ = false;
  return success();
}

asio::awaitable<void> controlServer::monitorHost() {
  const auto idleLimit = std::chrono::steady_clock::now() + kIdleLimit;
  for (;;) {
    monitorTimer_.expires_after(kMonitorTick);
    co_await monitorTimer_.async_wait(kTuple);
    if (done_.load()) co_return;
    bool leave = co_await runBlocking(blocking_, [this, idleLimit] { return monitorTick(idleLimit); });
    if (leave) co_return;
  }
}

bool controlServer::monitorTick(std::chrono::steady_clock::time_point idleLimit) {
  MutexLock lock(mu_);
  if (!seenActive_) seenActive_ = engine_->Status().active;
  if (!seenActive_ && std::chrono::steady_clock::now() > idleLimit) {
    stopping_ = true;
    finish();
    return true;
  }
  if (!hostLost_ && !alive(boundHost())) {
    (void)engine_->Stop();  // a failure stays visible in the status record
    hostLost_ = true;
  }
  return false;
}

Outcome controlServer::shutdown(const std::string& socketPath) {
  finish();
  MutexLock lock(mu_);
  stopping_ = true;
  if (!engine_->Stop()) return Error("辅助程序退出时无法确认捕获已解除");
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) return Error("无法移除已停止的控制通道");
  return success();
}

}  // namespace velnor
