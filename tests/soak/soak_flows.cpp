// A desktop user's program for the reliability campaign: many flows at once
// to a far echo server, each carrying its own deterministic stream (see
// soak_stream.h), every byte of every echo compared with what was sent.
//
//   soak_flows tcp ADDRESS PORT FLOWS PARALLEL BYTES FIRST_ID
//   soak_flows udp ADDRESS PORT SESSIONS PARALLEL DATAGRAMS SIZE FIRST_ID
//
// TCP: a flow sends its 8-byte id and BYTES of its stream while reading the
// echo, half-closes once all came back and reads to the end. UDP: a session
// is a new socket that sends DATAGRAMS datagrams (id, sequence number, SIZE
// bytes of the datagram's stream) one at a time, each resent up to 3 times
// when its echo does not come within 2 s.
// One line per flow that failed ("fail tcp|udp id=.. why=.."), then
// "flows=N intact=K corrupt=C lost=L" (UDP adds "strays=S": intact echoes
// that reached a later socket on the same port, which UDP allows).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/soak_stream.h"

using namespace velnor::soak;

namespace {

sockaddr_in server{};
std::mutex outputMu;
std::atomic<long> intact{0}, corrupt{0}, lost{0}, strays{0};

void report(const char* kind, uint64_t id, const std::string& why, bool corrupted) {
  (corrupted ? corrupt : lost)++;
  std::lock_guard lock(outputMu);
  std::printf("fail %s id=%llu why=%s\n", kind, static_cast<unsigned long long>(id), why.c_str());
}

// One TCP flow; empty when the echo came back whole, else why not (and
// whether bytes came back wrong rather than short).
std::string tcpFlow(uint64_t id, size_t bytes, bool& corrupted) {
  corrupted = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "socket";
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
    return std::string("connect:") + std::strerror(errno);
  const size_t total = kTcpHeader + bytes;
  StreamBytes sendStream(id), checkStream(id);
  uint8_t header[kTcpHeader];
  putBig64(header, id);
  size_t sent = 0, received = 0;
  bool halfClosed = false;
  std::vector<uint8_t> out(16384), in(65536);
  size_t outStart = 0, outEnd = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(30))
      return "stalled sent=" + std::to_string(sent) + " received=" + std::to_string(received);
    if (outStart == outEnd && sent < total) {
      outStart = 0;
      outEnd = std::min(out.size(), total - sent);
      for (size_t i = 0; i < outEnd; ++i) out[i] = sent + i < kTcpHeader ? header[sent + i] : sendStream.next();
    }
    if (received == total && !halfClosed) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (outStart < outEnd ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, out.data() + outStart, outEnd - outStart, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return std::string("send:") + std::strerror(errno);
      if (n > 0) {
        outStart += static_cast<size_t>(n);
        sent += static_cast<size_t>(n);
        lastProgress = std::chrono::steady_clock::now();
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) return std::string("read:") + std::strerror(errno) + " received=" + std::to_string(received);
      if (n == 0) {
        if (received == total) return "";
        return "ended early received=" + std::to_string(received);
      }
      for (ssize_t i = 0; i < n; ++i, ++received) {
        const uint8_t expected = received < kTcpHeader ? header[received] : checkStream.next();
        if (received >= total || in[static_cast<size_t>(i)] != expected) {
          corrupted = true;
          return "wrong byte at " + std::to_string(received);
        }
      }
      lastProgress = std::chrono::steady_clock::now();
    }
  }
}

std::string udpSession(uint64_t id, int datagrams, size_t size, bool& corrupted) {
  corrupted = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    return std::string("connect:") + std::strerror(errno);
  std::vector<uint8_t> datagram(kUdpHeader + size), answer(kUdpHeader + size + 64);
  for (int seq = 0; seq < datagrams; ++seq) {
    putBig64(datagram.data(), id);
    putBig32(datagram.data() + 8, static_cast<uint32_t>(seq));
    StreamBytes(datagramSeed(id, static_cast<uint32_t>(seq))).fill(datagram.data() + kUdpHeader, size);
    bool answered = false;
    for (int attempt = 0; attempt < 4 && !answered; ++attempt) {
      if (::send(fd, datagram.data(), datagram.size(), 0) < 0) return std::string("send:") + std::strerror(errno);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!answered) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
        if (n < 0) return std::string("recv:") + std::strerror(errno);
        // An echo of an earlier, resent datagram of this session, or a late
        // echo to an earlier session that had this socket's port, is not
        // this datagram's answer; its bytes must still be its own stream's.
        if (static_cast<size_t>(n) == datagram.size() &&
            (getBig64(answer.data()) != id || getBig32(answer.data() + 8) != static_cast<uint32_t>(seq))) {
          std::vector<uint8_t> expected(size);
          StreamBytes(datagramSeed(getBig64(answer.data()), getBig32(answer.data() + 8))).fill(expected.data(), size);
          if (std::memcmp(answer.data() + kUdpHeader, expected.data(), size) != 0) {
            corrupted = true;
            return "wrong bytes in an echo of session " + std::to_string(getBig64(answer.data()));
          }
          ++strays;
          continue;
        }
        if (static_cast<size_t>(n) != datagram.size() || std::memcmp(answer.data(), datagram.data(), datagram.size()) != 0) {
          corrupted = true;
          // A length-prefixed JSON object is a control frame: bytes the
          // helper meant for its control socket came out of this flow.
          if (n > 5 && answer[0] == 0 && answer[4] == '{') {
            const std::string text(reinterpret_cast<const char*>(answer.data()) + 4, static_cast<size_t>(n) - 4);
            return "datagram " + std::to_string(seq) + " answered by a control frame of " +
                   std::to_string(getBig32(answer.data())) + " bytes: " + text.substr(0, 40);
          }
          std::string got = std::to_string(n) + " bytes";
          if (static_cast<size_t>(n) >= kUdpHeader) {
            got += " of session " + std::to_string(getBig64(answer.data())) + " datagram " +
                   std::to_string(getBig32(answer.data() + 8));
          }
          return "wrong echo of datagram " + std::to_string(seq) + ": " + got;
        }
        answered = true;
      }
    }
    if (!answered) return "no echo of datagram " + std::to_string(seq);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const bool tcp = argc == 8 && std::strcmp(argv[1], "tcp") == 0;
  const bool udp = argc == 9 && std::strcmp(argv[1], "udp") == 0;
  if (!tcp && !udp) {
    std::fprintf(stderr, "usage: soak_flows tcp ADDRESS PORT FLOWS PARALLEL BYTES FIRST_ID\n"
                         "       soak_flows udp ADDRESS PORT SESSIONS PARALLEL DATAGRAMS SIZE FIRST_ID\n");
    return 2;
  }
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &server.sin_addr) != 1) return 2;
  const long flows = std::atol(argv[4]);
  const int parallel = std::max(1, std::atoi(argv[5]));
  const uint64_t firstId = std::strtoull(argv[tcp ? 7 : 8], nullptr, 10);
  std::atomic<long> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (long i; (i = next++) < flows;) {
        const uint64_t id = firstId + static_cast<uint64_t>(i);
        bool corrupted = false;
        const std::string why = tcp ? tcpFlow(id, std::strtoull(argv[6], nullptr, 10), corrupted)
                                    : udpSession(id, std::atoi(argv[6]), std::strtoull(argv[7], nullptr, 10), corrupted);
        if (why.empty())
          ++intact;
        else
          report(tcp ? "tcp" : "udp", id, why, corrupted);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf("flows=%ld intact=%ld corrupt=%ld lost=%ld", flows, intact.load(), corrupt.load(), lost.load());
  if (udp) std::printf(" strays=%ld", strays.load());
  std::printf("\n");
  return corrupt.load() == 0 && lost.load() == 0 ? 0 : 1;
}
