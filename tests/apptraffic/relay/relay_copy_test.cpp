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
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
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

// The pipe descriptors this process holds, by number.
std::set<int> pipeDescriptors() {
  std::set<int> pipes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) pipes.insert(std::atoi(entry.path().filename().c_str()));
  }
  return pipes;
}

// A spliced copy moves up to its pipe's capacity per call: the capacity it
// asked for where the system grants it, the system's default where it is
// refused (beyond the largest size allowed) or not asked for. Either way the
// bytes go through whole once the stalled destination reads again.
TEST(RelaySplicePipe, HasTheCapacityAskedForOrTheDefaultAndCarriesEveryByte) {
  constexpr size_t kDefault = 64 * 1024;
  struct Case {
    const char* name;
    size_t asked;
    size_t capacity;
  };
  const Case cases[] = {
      {"relay's own size", kSplicePipeBytes, kSplicePipeBytes},
      {"none asked", 0, kDefault},
      // The kernel takes no pipe beyond 2 GiB, whoever asks.
      {"beyond what the system allows", (size_t{1} << 31) + 4096, kDefault},
  };
  static_assert(kSplicePipeBytes > kDefault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [producer, relayIn] = test::tcpPair();
    auto [relayOut, consumer] = test::tcpPair();
    ASSERT_TRUE(producer && relayOut) << "loopback pairs";
    const std::set<int> before = pipeDescriptors();

    asio::io_context io;
    RelayConnection::Socket in(io), out(io);
    in.assign(asio::ip::tcp::v4(), relayIn.release());
    out.assign(asio::ip::tcp::v4(), relayOut.release());
    auto from = std::make_shared<RelayConnection>(std::move(in));
    auto to = std::make_shared<RelayConnection>(std::move(out));
    std::atomic<bool> done{false};
    asio::error_code result = asio::error::would_block;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await copyStream(*from, *to, CopyMethod::splice, c.asked);
          asio::error_code ignored;
          to->socket().shutdown(asio::socket_base::shutdown_send, ignored);
          done = true;
        },
        asio::detached);
    std::thread relay([&io] { io.run(); });

    // More than every buffer on the way holds: the copy stalls on the
    // destination that nobody reads yet, holding its pipe.
    std::string payload(16 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
    std::thread writer([fd = producer.get(), &payload] {
      size_t sent = 0;
      while (sent < payload.size()) {
        const ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::set<int> opened;
    for (int i = 0; i < 500 && opened.size() < 2; ++i) {
      opened.clear();
      for (int fd : pipeDescriptors()) {
        if (!before.contains(fd)) opened.insert(fd);
      }
      if (opened.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(opened.size(), 2u) << "the copy's pipe";
    for (int fd : opened) EXPECT_EQ(::fcntl(fd, F_GETPIPE_SZ), static_cast<int>(c.capacity)) << "descriptor " << fd;

    std::string received;
    received.reserve(payload.size());
    std::array<char, 65536> buffer;
    ssize_t n;
    while ((n = ::read(consumer.get(), buffer.data(), buffer.size())) > 0) received.append(buffer.data(), n);
    writer.join();
    relay.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(result) << result.message();
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, RelayCopyTest, ::testing::Values(CopyMethod::buffered, CopyMethod::splice),
                         [](const auto& info) {
                           return std::string(info.param == CopyMethod::splice ? "Splice" : "Buffered");
                         });

}  // namespace
}  // namespace velnor
