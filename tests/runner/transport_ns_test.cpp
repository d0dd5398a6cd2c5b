// The client's helper transport, run as a real desktop user against the real
// helper (started as root for that user) and against small peers that inject
// one fault each. Every test process has its own /run (see sandbox_main.cpp).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runner/transport.h"
#include "tests/runner/client_as_user.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

using app_traffic::Connect;
using app_traffic::ExchangeFrame;
using app_traffic::Reach;

constexpr uid_t kUid = 4251;
constexpr uid_t kOtherUid = 4252;
const std::string kStatus = R"({"method":"status","request_id":"7"})";

std::string socketPath() { return "/run/velnor-app-traffic-" + std::to_string(kUid) + ".sock"; }
std::string markerPath() { return socketPath() + ".recovery"; }

// A listening socket at `path` created by root, then given owner and mode.
UniqueFd listenAt(const std::string& path, uid_t owner, mode_t mode, int backlog = 16) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

void writeFile(const std::string& path, uid_t owner, mode_t mode) {
  std::ofstream(path) << "1\n";
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

template <class T>
std::string failureText(const app_traffic::Outcome<T>& outcome) {
  return "error:" + outcome.error().text();
}

// What Connect() found, as text; the connection itself in `connection`.
std::string reached(app_traffic::Outcome<app_traffic::Connection>& connection) {
  if (!connection) return failureText(connection);
  if (connection->reach == Reach::kNoHelper) return "result:no helper";
  if (connection->reach == Reach::kLeftover) return "result:leftover";
  return "";
}

// The client's view: Connect() and, for a descriptor, one exchange.
std::string connectOutcome() {
  auto connection = Connect();
  if (std::string text = reached(connection); !text.empty()) return text;
  int flags = ::fcntl(connection->fd.get(), F_GETFL);
  int fdFlags = ::fcntl(connection->fd.get(), F_GETFD);
  return std::string("socket") + ((flags & O_NONBLOCK) ? " nonblocking" : "") +
         ((fdFlags & FD_CLOEXEC) ? " cloexec" : "");
}

std::string exchangeOutcome(const std::string& request, int timeoutMs = 4500,
                            const app_traffic::CancelWatch& watch = {}) {
  auto connection = Connect();
  if (std::string text = reached(connection); !text.empty()) return text;
  auto response = ExchangeFrame(connection->fd, request, watch, timeoutMs);
  return response ? *response : failureText(response);
}

// Reads everything a peer sent until it closed (or 2 s passed).
std::string drain(int listener) {
  UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!conn.valid()) return "<no connection>";
  std::string data;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) data.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return data;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = addTestUser(kUid);
    addTestUser(kOtherUid);
  }
  std::string asUser(std::function<std::string()> body) {
    ClientAsUser client(user_.uid, user_.gid, std::move(body));
    return client.go();
  }
  TestUser user_;
};

TEST_F(TransportTest, ReportsNoHelperLeftoverOrABadMarkerFromTheMarkerChecks) {
  EXPECT_EQ(asUser(connectOutcome), "result:no helper");

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string outcome;
  } cases[] = {
      {"root-owned 0644 marker", [] { writeFile(markerPath(), 0, 0644); }, "result:leftover"},
      {"marker of the user", [] { writeFile(markerPath(), kUid, 0644); }, "error:应用分流恢复状态权限无效"},
      {"marker mode 0666", [] { writeFile(markerPath(), 0, 0666); }, "error:应用分流恢复状态权限无效"},
      {"marker with two links",
       [] {
         writeFile(markerPath(), 0, 0644);
         ASSERT_EQ(::link(markerPath().c_str(), "/run/second-link"), 0);
       },
       "error:应用分流恢复状态权限无效"},
      {"marker is a directory", [] { ASSERT_EQ(::mkdir(markerPath().c_str(), 0755), 0); },
       "error:应用分流恢复状态权限无效"},
      {"marker is a link to a good file",
       [] {
         writeFile("/run/good-marker", 0, 0644);
         ASSERT_EQ(::symlink("/run/good-marker", markerPath().c_str()), 0);
       },
       "error:应用分流恢复状态权限无效"},
  };
  for (auto& c : cases) {
    c.make();
    EXPECT_EQ(asUser(connectOutcome), c.outcome) << c.name;
    ::unlink("/run/second-link");
    ::unlink("/run/good-marker");
    ::unlink(markerPath().c_str());
    ::rmdir(markerPath().c_str());
  }
}

TEST_F(TransportTest, RefusesASocketPathThatIsNotTheUsersPrivateSocket) {
  struct Case {
    const char* name;
    std::function<UniqueFd()> make;
    std::string outcome;
  } cases[] = {
      {"regular file", [] { writeFile(socketPath(), kUid, 0600); return UniqueFd(); },
       "error:应用分流控制通道权限无效"},
      {"link to a good socket",
       [] {
         UniqueFd fd = listenAt("/run/real.sock", kUid, 0600);
         EXPECT_EQ(::symlink("/run/real.sock", socketPath().c_str()), 0);
         return fd;
       },
       "error:应用分流控制通道权限无效"},
      {"socket of another user", [] { return listenAt(socketPath(), kOtherUid, 0600); },
       "error:应用分流控制通道权限无效"},
      {"socket mode 0660", [] { return listenAt(socketPath(), kUid, 0660); },
       "error:应用分流控制通道权限无效"},
      {"socket mode 0604", [] { return listenAt(socketPath(), kUid, 0604); },
       "error:应用分流控制通道权限无效"},
      {"socket nobody listens on", [] { listenAt(socketPath(), kUid, 0600); return UniqueFd(); },
       "result:leftover"},
  };
  for (auto& c : cases) {
    UniqueFd keep = c.make();
    EXPECT_EQ(asUser(connectOutcome), c.outcome) << c.name;
    ::unlink(socketPath().c_str());
    ::unlink("/run/real.sock");
  }
}

TEST_F(TransportTest, RefusesAPeerThatIsNotRoot) {
  // The sandbox's private /run is opened up so the user's own process can
  // listen at the helper's path.
  ASSERT_EQ(::chmod("/run", 01777), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t impostor = ::fork();
  if (impostor == 0) {
    if (::setresgid(user_.gid, user_.gid, user_.gid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    ::chmod(socketPath().c_str(), 0600);
    ::listen(fd, 4);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  Child owner(impostor);
  EXPECT_EQ(asUser(connectOutcome), "error:应用分流辅助程序身份验证失败");
}

TEST_F(TransportTest, AFullListenQueueIsAConnectFailureNotALeftover) {
  UniqueFd listener = listenAt(socketPath(), kUid, 0600, 0);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(asUser(connectOutcome), "error:应用分流辅助程序连接失败");
}

TEST_F(TransportTest, ExchangesFramesWithTheRealHelperRunningAsRoot) {
  ClientAsUser client(user_.uid, user_.gid, [] {
    std::string socket = connectOutcome();
    std::string status = exchangeOutcome(kStatus);
    // The largest request the helper accepts: a status padded with blanks.
    std::string padded = kStatus + std::string(velnor::kMaxControlBody - kStatus.size(), ' ');
    std::string large = exchangeOutcome(padded);
    return socket + "\n" + status + "\n" + large;
  });
  SpawnOptions o;
  Child helper = spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(client.pid())}, o);
  ASSERT_TRUE(eventually([] {
    struct stat st {};
    return ::lstat(socketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }, 10000));
  std::string out = client.go();
  auto first = out.find('\n');
  auto second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, first), "socket nonblocking cloexec");
  for (const std::string& text : {out.substr(first + 1, second - first - 1), out.substr(second + 1)}) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << text.substr(0, 200);
    EXPECT_EQ(j["supported"], true);
    EXPECT_EQ(j["request_id"], "7");
    EXPECT_EQ(j["active"], false);
  }
}

// Peers that answer wrongly; each gets the request first, then misbehaves.
TEST_F(TransportTest, RefusesBadAnnouncementsAndAPeerThatClosesWithoutAnswer) {
  struct Case {
    const char* name;
    std::string reply;  // bytes sent back before closing
    std::string outcome;
  } cases[] = {
      {"announces 0 bytes", std::string("\0\0\0\0", 4), "error:应用分流响应大小无效"},
      {"announces 5,242,881 bytes", std::string("\x00\x50\x00\x01", 4) + "{}", "error:应用分流响应大小无效"},
      {"closes without answering", "", "error:应用分流控制通道已断开"},
      {"closes inside the header", std::string("\0\0", 2), "error:应用分流控制通道已断开"},
      {"closes inside the body", std::string("\0\0\0\x09{}", 6), "error:应用分流控制通道已断开"},
      {"answers one frame", std::string("\0\0\0\x02{}", 6), "{}"},
  };
  for (auto& c : cases) {
    UniqueFd listener = listenAt(socketPath(), kUid, 0600);
    std::string received;
    std::thread peer([&] {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4 + 64];
      size_t want = 4 + kStatus.size(), got = 0;
      while (got < want) {
        ssize_t n = ::recv(conn.get(), buf + got, want - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      received.assign(buf, got);
      if (!c.reply.empty()) (void)::send(conn.get(), c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(asUser([] { return exchangeOutcome(kStatus); }), c.outcome) << c.name;
    peer.join();
    EXPECT_EQ(received, std::string("\0\0\0", 3) + static_cast<char>(kStatus.size()) + kStatus) << c.name;
    ::unlink(socketPath().c_str());
  }
}

TEST_F(TransportTest, RefusesRequestSizesOutsideTheFrameLimitsWithoutSending) {
  for (size_t size : {size_t{0}, velnor::kMaxControlBody + 1}) {
    UniqueFd listener = listenAt(socketPath(), kUid, 0600);
    EXPECT_EQ(asUser([size] { return exchangeOutcome(std::string(size, ' ')); }),
              "error:应用分流请求大小无效");
    EXPECT_EQ(drain(listener.get()), "") << size;
    ::unlink(socketPath().c_str());
  }
}

// Figures, not assertions, for the time-out and the cancellation latency.
std::string timed(std::function<std::string()> body) {
  auto start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    outcome = body();
  } catch (const std::exception& e) {
    outcome = std::string("error:") + e.what();
  }
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return outcome + "|" + std::to_string(ms / 1000.0);
}

TEST_F(TransportTest, ASilentPeerTimesOutAndCancellationEndsTheWait) {
  UniqueFd listener = listenAt(socketPath(), kUid, 0600);  // never accepts
  std::string timeout = asUser([] { return timed([] { return exchangeOutcome(kStatus, 4500); }); });
  EXPECT_EQ(timeout.substr(0, timeout.find('|')), "error:应用分流控制通道超时");
  std::cout << "[figure] silent peer, 4500 ms time-out: ended after " << timeout.substr(timeout.find('|') + 1)
            << " ms\n";

  // Another thread cancels after 300 ms and wakes the wait; the exchange's
  // own time-out is a minute, so only the wake ends it as cancelled.
  std::string cancelled = asUser([] {
    app_traffic::CancelEvent event;
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
      event.Notify();
    });
    std::string outcome = timed([&] {
      return exchangeOutcome(kStatus, 60000, {&event, [&] { return cancel.load(); }});
    });
    canceller.join();
    return outcome;
  });
  EXPECT_EQ(cancelled.substr(0, cancelled.find('|')), "error:service_action_cancelled");
  std::cout << "[figure] cancelled and woken at 300 ms: ended after " << cancelled.substr(cancelled.find('|') + 1)
            << " ms\n";
}

// A peer that reads one status request and answers "{}" after `delay`.
std::thread lateAnswer(int listener, std::chrono::milliseconds delay) {
  return std::thread([listener, delay] {
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    std::string request(4 + kStatus.size(), '\0');
    size_t got = 0;
    while (got < request.size()) {
      ssize_t n = ::recv(conn.get(), request.data() + got, request.size() - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(delay);
    (void)::send(conn.get(), "\0\0\0\x02{}", 6, MSG_NOSIGNAL);
  });
}

TEST_F(TransportTest, AWakeForAnotherRequestLeavesTheExchangeWaitingForItsAnswer) {
  // The exchange is woken while its own test stays false (a newer request
  // of another kind was queued): it goes on and gets the answer. While it
  // waits it looks at its cancellation when woken or when data came, not
  // on a clock.
  UniqueFd listener = listenAt(socketPath(), kUid, 0600);
  std::thread peer = lateAnswer(listener.get(), std::chrono::milliseconds(1500));
  std::string outcome = asUser([] {
    app_traffic::CancelEvent event;
    std::atomic<int> looks{0};
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      event.Notify();
    });
    std::string answer = exchangeOutcome(kStatus, 60000, {&event, [&] {
                                                            ++looks;
                                                            return false;
                                                          }});
    other.join();
    return answer + (looks.load() < 10 ? " looked on events" : " looked " + std::to_string(looks.load()) + " times");
  });
  peer.join();
  EXPECT_EQ(outcome, "{} looked on events");
}

TEST(TransferTest, MovesNothingForZeroLengthWithoutLookingAtTheDescriptor) {
  UniqueFd none;
  EXPECT_TRUE(app_traffic::Transfer(none, nullptr, 0, false, std::chrono::steady_clock::now(),
                                    {nullptr, [] { return true; }})
                  .ok());
}

}  // namespace
}  // namespace velnor::test
