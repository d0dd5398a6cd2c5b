// The relay's copy loop must close exactly what it opened. Its descriptors
// are numbers shared with every other thread of the helper: a number closed
// a second time may by then belong to another thread's socket (a control
// connection, a UDP reply socket), which is then closed under its owner and
// its number handed to a third socket.
//
// This binary wraps close(2): while a copy runs, every number the copy frees
// is at once taken by a bystander descriptor, as another thread's socket
// would take it. A bystander that is closed later was closed by someone who
// no longer owned its number.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apptraffic/base/fd.h"
#include "apptraffic/relay/relay_linux.h"
#include "tests/support/tcp_pair.h"

namespace {

std::atomic<bool> gWatching{false};
std::atomic<int> gBystanderSource{-1};
std::mutex gMu;
std::vector<int> gBystanders;
std::vector<int> gFailedCloses;

}  // namespace

extern "C" int close(int fd) {
  const long rc = ::syscall(SYS_close, fd);
  const int error = errno;
  if (gWatching.load()) {
    std::lock_guard lock(gMu);
    if (rc != 0 && error == EBADF && fd >= 0) gFailedCloses.push_back(fd);
    if (rc == 0) {
      // The freed number goes to someone else at once.
      if (::dup3(gBystanderSource.load(), fd, O_CLOEXEC) == fd) gBystanders.push_back(fd);
    }
  }
  errno = error;
  return static_cast<int>(rc);
}

namespace velnor {
namespace {

class RelayCopyTest : public ::testing::TestWithParam<CopyMethod> {};

TEST_P(RelayCopyTest, ClosesNoDescriptorNumberItNoLongerOwns) {
  UniqueFd bystanderSource(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(bystanderSource);
  gBystanderSource.store(bystanderSource.get());

  auto [producer, relayIn] = test::tcpPair();
  auto [relayOut, consumer] = test::tcpPair();
  ASSERT_TRUE(producer && relayOut) << "loopback pairs";
  // Small enough to sit in the socket buffers: everything runs on this thread.
  const std::string payload(32 * 1024, 'x');
  ASSERT_EQ(::send(producer.get(), payload.data(), payload.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(payload.size()));
  ASSERT_EQ(::shutdown(producer.get(), SHUT_WR), 0);

  asio::io_context io;
  RelayConnection::Socket in(io), out(io);
  in.assign(asio::ip::tcp::v4(), relayIn.release());
  out.assign(asio::ip::tcp::v4(), relayOut.release());
  auto from = std::make_shared<RelayConnection>(std::move(in));
  auto to = std::make_shared<RelayConnection>(std::move(out));

  bool done = false;
  asio::error_code result = asio::error::would_block;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        gWatching.store(true);
        result = co_await copyStream(*from, *to, GetParam());
        gWatching.store(false);
        done = true;
      },
      asio::detached);
  io.run();
  gWatching.store(false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(result) << result.message();

  asio::error_code ignored;
  to->socket().shutdown(asio::socket_base::shutdown_send, ignored);
  std::string received;
  std::array<char, 16384> buffer;
  ssize_t n;
  while ((n = ::read(consumer.get(), buffer.data(), buffer.size())) > 0) received.append(buffer.data(), n);
  EXPECT_EQ(received, payload);

  std::lock_guard lock(gMu);
  EXPECT_TRUE(gFailedCloses.empty()) << "closed again after its close: " << ::testing::PrintToString(gFailedCloses);
  for (int fd : gBystanders) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " taken after the copy freed it was closed";
    ::syscall(SYS_close, fd);
  }
  gBystanders.clear();
  gFailedCloses.clear();
}

INSTANTIATE_TEST_SUITE_P(Methods, RelayCopyTest, ::testing::Values(CopyMethod::buffered, CopyMethod::splice),
                         [](const auto& info) {
                           return std::string(info.param == CopyMethod::splice ? "Splice" : "Buffered");
                         });

}  // namespace
}  // namespace velnor
