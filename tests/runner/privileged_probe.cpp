// Test fixture: a desktop client stand-in that runs the privileged launch and
// stop exactly as the bridge's worker does, as the user it was started as.
// The main thread runs the GLib main loop (pkexec's exit arrives there);
// commands come one per line on standard input:
//   ensure [--unsupported] HELPER   launch through pkexec unless a helper answers
//   stop [--unsupported] HELPER     privileged stop
//   cancel                          supersede the running request
//   status                          one status exchange with the helper
//   exit
// Each ensure/stop ends with "ok" or "error <text>"; on the way it prints
// "active true|false" and "status <json>" for every status it sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "runner/privileged.h"

namespace {

std::mutex outputMutex;
std::atomic<unsigned> generation{0};
GMainLoop* loop = nullptr;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

std::string socketPath() { return "/run/velnor-app-traffic-" + std::to_string(getuid()) + ".sock"; }

// The transport's contract, reduced to what the privileged paths look at:
// a connected descriptor, -1 for no helper, -2 for a leftover.
int connectHelper() {
  struct stat st {};
  if (::lstat(socketPath().c_str(), &st) != 0) {
    if (errno != ENOENT) throw std::runtime_error("lstat socket");
    return ::lstat((socketPath() + ".recovery").c_str(), &st) == 0 ? -2 : -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath().c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int error = errno;
    ::close(fd);
    if (error == ECONNREFUSED) return -2;
    throw std::runtime_error("connect");
  }
  return fd;
}

bool move(int fd, char* data, size_t length, bool sending) {
  while (length > 0) {
    pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = sending ? ::send(fd, data, length, MSG_NOSIGNAL) : ::recv(fd, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// One status exchange; the descriptor is closed.
std::string exchangeStatus(int fd) {
  std::string body = R"({"method":"status","request_id":"1"})";
  uint32_t length = static_cast<uint32_t>(body.size());
  char header[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  std::string answer;
  if (move(fd, header, 4, true) && move(fd, body.data(), body.size(), true) && move(fd, header, 4, false)) {
    uint32_t n = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                 (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
    answer.resize(n);
    if (!move(fd, answer.data(), n, false)) answer.clear();
  }
  ::close(fd);
  return answer.empty() ? "<none>" : answer;
}

// connectHelper() as the privileged paths receive it.
app_traffic::Outcome<app_traffic::Connection> connection() {
  int fd = connectHelper();
  if (fd >= 0) return app_traffic::Connection{app_traffic::Reach::kConnected, app_traffic::UniqueFd(fd)};
  return app_traffic::Connection{fd == -2 ? app_traffic::Reach::kLeftover : app_traffic::Reach::kNoHelper, {}};
}

app_traffic::PrivilegedCalls callsFor(unsigned requestGeneration, bool supported, const std::string& helper) {
  app_traffic::PrivilegedCalls calls;
  calls.uid = getuid();
  calls.host_pid = getpid();
  calls.connect = connection;
  calls.status = [](app_traffic::UniqueFd fd) -> app_traffic::Outcome<void> {
    say("status " + exchangeStatus(fd.release()));
    return {};
  };
  calls.cancelled = [requestGeneration] { return generation.load() != requestGeneration; };
  calls.supported = [supported] { return supported; };
  calls.stage_helper = [helper] { return app_traffic::Outcome<std::string>(helper); };
  calls.set_active = [](bool active) { say(active ? "active true" : "active false"); };
  return calls;
}

}  // namespace

int main() {
  loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker;
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "exit") break;
      if (line == "cancel") {
        ++generation;
        continue;
      }
      if (line == "status") {
        int fd = connectHelper();
        say(fd >= 0 ? "status " + exchangeStatus(fd) : "status none " + std::to_string(fd));
        continue;
      }
      bool ensure = line.rfind("ensure ", 0) == 0;
      bool stop = line.rfind("stop ", 0) == 0;
      if (!ensure && !stop) {
        say("unknown " + line);
        continue;
      }
      std::string rest = line.substr(line.find(' ') + 1);
      bool supported = rest.rfind("--unsupported ", 0) != 0;
      if (!supported) rest = rest.substr(rest.find(' ') + 1);
      if (worker.joinable()) worker.join();
      auto calls = callsFor(generation.load(), supported, rest);
      worker = std::thread([calls, ensure] {
        try {
          auto outcome = ensure ? app_traffic::Ensure(calls) : app_traffic::PrivilegedStop(calls);
          say(outcome ? "ok" : "error " + outcome.error().text());
        } catch (const std::exception& e) {
          say(std::string("error ") + e.what());
        }
      });
    }
    ++generation;
    if (worker.joinable()) worker.join();
    app_traffic::Main([] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  reader.join();
  g_main_loop_unref(loop);
  return 0;
}
