// Both ends of the TCP relay benchmark's traffic, as one small program so the
// far side runs in a process of its own (the benchmark then measures the
// helper's CPU time without the server's).
//
//   tcp_lane_peer serve ADDRESS PORT
//       prints "ready" once listening; per connection reads a request: one
//       op byte and a 64-bit big-endian count. 'u': reads count bytes, then
//       answers one byte. 'd': sends count bytes. 'p': answers one byte.
//   tcp_lane_peer upload|download ADDRESS PORT BYTES
//       one connection; prints "bytes=N seconds=S", timed from connect to the
//       upload's answer byte or the download's last byte.
//   tcp_lane_peer setup ADDRESS PORT COUNT [PARALLEL]
//       COUNT connections one after the other, each timed from connect to the
//       first byte of the answer to a 'p'; prints "seconds=S failed=F
//       us=L1,L2,..." (the times of the connections that got their answer).
//       With PARALLEL (1 to 64), that many threads share the COUNT
//       connections, each making its share one after the other.
//   tcp_lane_peer hold ADDRESS PORT COUNT
//       opens COUNT connections, each answered once (a 'p'), and keeps them
//       open; prints "held=N failed=F", then waits for a line or the end of
//       standard input, closes them all and prints "closed".
//
// With SOCKS_PORT in the environment the client goes through SOCKS5 on
// 127.0.0.1:SOCKS_PORT (CONNECT, username and password from SOCKS_USER and
// SOCKS_PASS) instead of connecting to ADDRESS itself. Any failure: a line
// "error=<what>" and exit status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 128 << 10;

// Set while timing connections one after another: a failed connection is
// counted and the run goes on.
bool keepGoing = false;
struct ConnectionFailed {};

[[noreturn]] void fail(const std::string& what) {
  if (keepGoing) throw ConnectionFailed{};
  std::printf("error=%s:%s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::_Exit(1);
}

bool sendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    errno = EINVAL;
    fail("address");
  }
  return a;
}

void serveOne(int fd) {
  uint8_t request[9];
  std::vector<uint8_t> buffer(kChunk, 0x5a);
  if (readAll(fd, request, sizeof request)) {
    uint64_t count = 0;
    for (int i = 1; i < 9; ++i) count = count << 8 | request[i];
    const uint8_t answer = request[0];
    if (request[0] == 'u') {
      while (count > 0) {
        ssize_t n = ::read(fd, buffer.data(), count < kChunk ? count : kChunk);
        if (n <= 0) break;
        count -= static_cast<uint64_t>(n);
      }
      if (count == 0) sendAll(fd, &answer, 1);
    } else if (request[0] == 'd') {
      while (count > 0) {
        size_t n = count < kChunk ? count : kChunk;
        if (!sendAll(fd, buffer.data(), n)) break;
        count -= n;
      }
    } else if (request[0] == 'p') {
      sendAll(fd, &answer, 1);
    }
    // Wait for the client's end so the close never resets unread data.
    while (::read(fd, buffer.data(), kChunk) > 0) {
    }
  }
  ::close(fd);
}

// Up to the hard limit: the far server and a held program keep a descriptor
// per connection.
void raiseDescriptorLimit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

int serve(const char* address, uint16_t port) {
  raiseDescriptorLimit();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = ipv4(address, port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(listener, 512) != 0) fail("listen");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    std::thread(serveOne, c).detach();
  }
}

// A connection to ADDRESS:PORT, directly or through the SOCKS5 core.
int open(const char* address, uint16_t port) {
  const char* socksPort = std::getenv("SOCKS_PORT");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in target = ipv4(address, port);
  if (socksPort == nullptr) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) fail("connect");
    return fd;
  }
  sockaddr_in core = ipv4("127.0.0.1", static_cast<uint16_t>(std::atoi(socksPort)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&core), sizeof core) != 0) fail("connect core");
  const std::string user = std::getenv("SOCKS_USER") ? std::getenv("SOCKS_USER") : "";
  const std::string pass = std::getenv("SOCKS_PASS") ? std::getenv("SOCKS_PASS") : "";
  const uint8_t hello[] = {5, 1, 2};
  uint8_t reply[262];
  if (!sendAll(fd, hello, sizeof hello) || !readAll(fd, reply, 2) || reply[1] != 2) fail("socks method");
  std::vector<uint8_t> auth{1, static_cast<uint8_t>(user.size())};
  auth.insert(auth.end(), user.begin(), user.end());
  auth.push_back(static_cast<uint8_t>(pass.size()));
  auth.insert(auth.end(), pass.begin(), pass.end());
  if (!sendAll(fd, auth.data(), auth.size()) || !readAll(fd, reply, 2) || reply[1] != 0) fail("socks auth");
  uint8_t request[10] = {5, 1, 0, 1};
  std::memcpy(request + 4, &target.sin_addr, 4);
  std::memcpy(request + 8, &target.sin_port, 2);
  if (!sendAll(fd, request, sizeof request) || !readAll(fd, reply, 4) || reply[1] != 0) fail("socks connect");
  size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
  if (reply[3] == 3) {
    if (!readAll(fd, reply, 1)) fail("socks reply");
    rest = reply[0] + 2u;
  }
  if (rest == 0 || !readAll(fd, reply, rest)) fail("socks reply");
  return fd;
}

void sendRequest(int fd, uint8_t op, uint64_t count) {
  uint8_t request[9] = {op};
  for (int i = 8; i >= 1; --i, count >>= 8) request[i] = static_cast<uint8_t>(count);
  if (!sendAll(fd, request, sizeof request)) fail("request");
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int bulk(bool upload, const char* address, uint16_t port, uint64_t bytes) {
  std::vector<uint8_t> buffer(kChunk, 0xa5);
  const auto start = Clock::now();
  int fd = open(address, port);
  sendRequest(fd, upload ? 'u' : 'd', bytes);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = left < kChunk ? left : kChunk;
    if (upload) {
      if (!sendAll(fd, buffer.data(), n)) fail("send");
    } else {
      ssize_t got = ::read(fd, buffer.data(), n);
      if (got <= 0) fail("read at " + std::to_string(bytes - left));
      n = static_cast<size_t>(got);
    }
    left -= n;
  }
  uint8_t answer = 0;
  if (upload && !readAll(fd, &answer, 1)) fail("answer");
  const double seconds = secondsSince(start);
  ::close(fd);
  std::printf("bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bytes), seconds);
  return 0;
}

// A connection whose ping the server answered, or -1 when any step failed.
int answeredConnection(const char* address, uint16_t port) {
  int fd = -1;
  try {
    fd = open(address, port);
    sendRequest(fd, 'p', 0);
    uint8_t answer = 0;
    if (!readAll(fd, &answer, 1)) fail("answer");
  } catch (const ConnectionFailed&) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// One connection of a set-up run: its time from connect to the answer in
// microseconds, or -1 when it failed.
long long timedConnection(const char* address, uint16_t port) {
  const auto start = Clock::now();
  const int fd = answeredConnection(address, port);
  if (fd < 0) return -1;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  ::close(fd);
  return micros;
}

int setup(const char* address, uint16_t port, int count, int parallel) {
  if (parallel < 1 || parallel > 64) {
    errno = EINVAL;
    fail("parallel");
  }
  keepGoing = true;
  std::vector<std::vector<long long>> times(static_cast<size_t>(parallel));
  const auto all = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < parallel; ++w) {
      const int share = count / parallel + (w < count % parallel ? 1 : 0);
      workers.emplace_back([&, w, share] {
        for (int i = 0; i < share; ++i) times[static_cast<size_t>(w)].push_back(timedConnection(address, port));
      });
    }
  }
  const double seconds = secondsSince(all);
  std::string latencies;
  int failed = 0;
  for (const auto& worker : times) {
    for (long long micros : worker) {
      if (micros < 0) {
        ++failed;
        continue;
      }
      latencies += (latencies.empty() ? "" : ",") + std::to_string(micros);
    }
  }
  std::printf("seconds=%.6f failed=%d us=%s\n", seconds, failed, latencies.c_str());
  return 0;
}

// Connections kept open, for the helper's memory with many relayed flows.
int hold(const char* address, uint16_t port, int count) {
  raiseDescriptorLimit();
  std::vector<int> held;
  int failed = 0;
  keepGoing = true;
  for (int i = 0; i < count; ++i) {
    const int fd = answeredConnection(address, port);
    if (fd < 0) {
      ++failed;
      continue;
    }
    held.push_back(fd);
  }
  std::printf("held=%zu failed=%d\n", held.size(), failed);
  std::fflush(stdout);
  char line[64];
  (void)std::fgets(line, sizeof line, stdin);
  for (int fd : held) ::close(fd);
  std::printf("closed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "serve") return serve(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  if (argc == 5 && (mode == "upload" || mode == "download"))
    return bulk(mode == "upload", argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::strtoull(argv[4], nullptr, 10));
  if (argc == 5 && mode == "hold") return hold(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  if ((argc == 5 || argc == 6) && mode == "setup")
    return setup(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 1);
  std::fprintf(stderr, "usage: tcp_lane_peer serve|upload|download|setup ADDRESS PORT [BYTES|COUNT [PARALLEL]]\n");
  return 2;
}
