#include "apptraffic/relay/relay_linux.h"

// GCC 12 reports the frame allocation of Asio coroutines as mismatched
// new/delete; Asio pairs its own operator new and delete for the frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <limits>

#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "apptraffic/base/fd.h"

namespace velnor {

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

asio::awaitable<asio::error_code> copyBuffered(RelayConnection& from, RelayConnection& to) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBuffer]);
  for (;;) {
    auto [readError, n] = co_await from.socket().async_read_some(asio::buffer(buffer.get(), kCopyBuffer),
                                                                 kTupleAwaitable);
    if (readError == asio::error::eof) co_return asio::error_code();
    if (readError) co_return readError;
    auto [writeError, written_] = co_await asio::async_write(to.socket(), asio::buffer(buffer.get(), n),
                                                            kTupleAwaitable);
    if (writeError) co_return writeError;
  }
}

// A pipe whose ends close with it.
struct Pipe {
  UniqueFd read, write;
};

// Gives the pipe the capacity asked for, where the system lets it; its
// capacity in bytes either way.
size_t sizePipe(const Pipe& pipe, size_t bytes) {
  if (bytes > 0 && bytes <= std::numeric_limits<unsigned>::max()) {
    const int sized = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<unsigned>(bytes));
    if (sized > 0) return static_cast<size_t>(sized);
  }
  const int current = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  return current > 0 ? static_cast<size_t>(current) : kCopyBuffer;
}

asio::awaitable<asio::error_code> copySpliced(RelayConnection& from, RelayConnection& to, Pipe& pipe,
                                              size_t chunk) {
  asio::error_code ec;
  from.socket().non_blocking(true, ec);
  if (!ec) to.socket().non_blocking(true, ec);
  if (ec) co_return ec;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    // Socket into the pipe.
    ssize_t in = ::splice(from.socket().native_handle(), nullptr, pipe.write.get(), nullptr, chunk, kFlags);
    if (in == 0) co_return asio::error_code();
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return asio::error_code(errno, asio::error::get_system_category());
      auto [waitError] = co_await from.socket().async_wait(asio::socket_base::wait_read, kTupleAwaitable);
      if (waitError) co_return waitError;
      continue;
    }
    // Pipe into the other socket, all of it before reading on.
    size_t pending = static_cast<size_t>(in);
    while (pending > 0) {
      ssize_t out = ::splice(pipe.read.get(), nullptr, to.socket().native_handle(), nullptr, pending, kFlags);
      if (out > 0) {
        pending -= static_cast<size_t>(out);
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno != EAGAIN) co_return asio::error_code(errno, asio::error::get_system_category());
      auto [waitError] = co_await to.socket().async_wait(asio::socket_base::wait_write, kTupleAwaitable);
      if (waitError) co_return waitError;
    }
  }
}

}  // namespace

asio::awaitable<void> awaitAcknowledged(RelayConnection& connection) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kAcknowledgeLimit;
  for (;;) {
    // Sent but unacknowledged bytes, the end of stream counted as one.
    int outstanding = 0;
    if (::ioctl(connection.socket().native_handle(), SIOCOUTQ, &outstanding) != 0 || outstanding <= 0) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(kAcknowledgePoll);
    auto [ec] = co_await timer.async_wait(kTupleAwaitable);
    if (ec) co_return;
  }
}

asio::awaitable<asio::error_code> copyStream(RelayConnection& from, RelayConnection& to, CopyMethod method,
                                             size_t pipeBytes) {
  if (method == CopyMethod::splice) {
    // Without a spare pipe (descriptors run out) the copy goes through a
    // buffer instead.
    // The pipe is a named local of this frame and goes by reference. Built
    // as a braced temporary argument inside the co_await, GCC 12 destroyed
    // its descriptors again after the callee had closed them: both numbers
    // closed a second time, when they may already be another thread's
    // sockets (a control connection, a UDP reply socket).
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
      const size_t chunk = sizePipe(pipe, pipeBytes);
      co_return co_await copySpliced(from, to, pipe, chunk);
    }
  }
  co_return co_await copyBuffered(from, to);
}

}  // namespace velnor
