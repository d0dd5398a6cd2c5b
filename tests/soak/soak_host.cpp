// The desktop client's stand-in for the reliability campaign: it is the
// process the helper is bound to (the helper answers no other), and on
// commands from standard input it talks to the helper's control socket:
//   json BODY        one request; prints the response, <closed> when the
//                    helper closed the connection without one, or
//                    <connect-failed>
//   load N           starts N connections at once, each sending status
//                    requests one after another; prints "started"
//   finish           ends them; prints "requests=R failed=F unrouted=U
//                    p50_ms=.. p99_ms=.. max_ms=.." (R answered, F not
//                    answered, U answers whose system protection was not
//                    "ready", that is application routing had stopped)
//   exit             leave
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string socketPath;

int connectSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string frame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return f + body;
}

// The response body once the helper closed the connection; "<timeout>" when
// nothing ended within `timeoutMs`, empty when no whole frame came.
std::string readResponse(int fd, int timeoutMs) {
  std::string data;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.size() < 4) return "";
  const uint32_t length = static_cast<uint32_t>(static_cast<uint8_t>(data[0])) << 24 |
                          static_cast<uint32_t>(static_cast<uint8_t>(data[1])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(data[2])) << 8 | static_cast<uint8_t>(data[3]);
  if (data.size() != 4 + static_cast<size_t>(length)) return "";
  return data.substr(4);
}

std::string exchange(const std::string& body, int timeoutMs) {
  int fd = connectSocket();
  if (fd < 0) return "<connect-failed>";
  std::string response = writeAll(fd, frame(body)) ? readResponse(fd, timeoutMs) : "";
  ::close(fd);
  return response.empty() ? "<closed>" : response;
}

// Control clients asking for the status in a loop, each connection a new one
// as the desktop client makes them.
class Load {
 public:
  void start(int clients) {
    running_ = true;
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this] {
        std::vector<double> mine;
        while (running_) {
          const auto start = std::chrono::steady_clock::now();
          const std::string answer = exchange(R"({"method":"status"})", 10000);
          const double took =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (answer.find("\"supported\"") == std::string::npos) {
            ++failed_;
            // A refused connection comes back at once: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          // Answers while application routing was not in working order.
          if (answer.find("\"system_protection_state\":\"ready\"") == std::string::npos) ++unrouted_;
          mine.push_back(took);
        }
        std::lock_guard lock(mu_);
        latencies_.insert(latencies_.end(), mine.begin(), mine.end());
      });
    }
  }

  std::string finish() {
    running_ = false;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      if (latencies_.empty()) return static_cast<double>(NAN);
      size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(latencies_.size())));
      return latencies_[index == 0 ? 0 : index - 1];
    };
    char text[240];
    std::snprintf(text, sizeof text, "requests=%zu failed=%ld unrouted=%ld p50_ms=%.2f p99_ms=%.2f max_ms=%.2f",
                  latencies_.size(), failed_.load(), unrouted_.load(), pct(0.5), pct(0.99),
                  latencies_.empty() ? static_cast<double>(NAN) : latencies_.back());
    latencies_.clear();
    failed_ = 0;
    unrouted_ = 0;
    return text;
  }

 private:
  std::atomic<bool> running_{false};
  std::atomic<long> failed_{0}, unrouted_{0};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  socketPath = argv[1];
  Load load;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    std::string out;
    if (cmd == "json") {
      out = exchange(arg, 120000);
    } else if (cmd == "load") {
      load.start(std::atoi(arg.c_str()));
      out = "started";
    } else if (cmd == "finish") {
      out = load.finish();
    } else if (cmd == "exit") {
      return 0;
    } else {
      out = "<unknown command>";
    }
    std::cout << out << std::endl;
  }
  return 0;
}
