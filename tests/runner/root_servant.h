// A root servant for tests whose own process runs as the desktop user: it is
// forked while the test is still root and, on one-line commands, does what
// needs root: the real helper, root stand-ins for it, a recovery marker.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/sandbox.h"

namespace velnor::test {

inline constexpr char kRecord[] = "/tmp/velnor-servant/helper-requests.log";

inline std::string socketPath(uid_t uid) { return "/run/velnor-app-traffic-" + std::to_string(uid) + ".sock"; }

// ---------------------------------------------------------------------------
// The root servant. Commands, one line each, answered "ok" or "fail":
//   silent          a root listener at the user's socket that never accepts
//   scripted V M    a root helper stand-in reporting diagnostics version V
//                   (0: none) that records each request body as one line of
//                   kRecord; M "active" reports capture active until a stop,
//                   "stopactive" also after it
//   helper PID      the real helper, bound to the host PID
//   marker          a valid recovery marker
//   unlink          remove the socket file only (connections stay)
//   clear           remove all of the above
// ---------------------------------------------------------------------------

inline int servantIn = -1, servantOut = -1;

inline std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

inline bool readExact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline UniqueFd rootListener(uid_t uid) {
  const std::string path = socketPath(uid);
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  if (::chown(path.c_str(), uid, uid) != 0 || ::chmod(path.c_str(), 0600) != 0) return UniqueFd();
  ::listen(fd.get(), 16);
  return fd;
}

// Modes: "" capture released throughout; "active" capture reported active
// until a stop; "stopactive" active even after a stop; "slowstop" like
// "active", with the stop answered after 2 s.
[[noreturn]] inline void serveScripted(int listener, int version, const std::string& mode) {
  const bool activeMode = mode == "active" || mode == "stopactive" || mode == "slowstop";
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char header[4];
    if (!readExact(conn, header, 4)) {
      ::close(conn);
      continue;
    }
    uint32_t n = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                 (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
    std::string body(n, '\0');
    if (!readExact(conn, body.data(), n)) {
      ::close(conn);
      continue;
    }
    {
      std::ofstream record(kRecord, std::ios::app);
      record << body << "\n";
    }
    ::chmod(kRecord, 0644);
    nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    std::string method = request.value("method", "");
    nlohmann::json answer = {{"supported", true},          {"ready", true},      {"active", false},
                   {"capture_released", true},    {"paused", false},    {"revision", ""},
                   {"system_protection_version", 3}, {"routing_policy_version", 3},
                   {"request_id", request.value("request_id", "")}};
    if (version > 0) answer["diagnostics_version"] = version;
    if (method == "prepare") {
      nlohmann::json snapshot = nlohmann::json::parse(request.value("snapshot", ""), nullptr, false);
      if (snapshot.is_object()) answer["revision"] = snapshot.value("revision", "");
    }
    if (method == "activate" || method == "resume") {
      answer["active"] = true;
      answer["capture_released"] = false;
      answer["revision"] = request.value("revision", "");
    }
    if ((method == "status" || method == "capabilities") && activeMode) {
      answer["active"] = true;
      answer["capture_released"] = false;
    }
    if (method == "stop" && mode == "slowstop") std::this_thread::sleep_for(std::chrono::seconds(2));
    if (method == "stop" && mode == "stopactive") {
      answer["active"] = true;
      answer["capture_released"] = false;
    }
    std::string out = frame(answer.dump());
    (void)::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

[[noreturn]] inline void runServant(int in, int out, uid_t uid) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  UniqueFd silent;
  Child scripted, helper;
  auto clear = [&] {
    silent.reset();
    if (scripted.pid() > 0) scripted = Child();
    if (helper.pid() > 0) {
      helper.kill(SIGTERM);
      int status;
      if (!helper.waitFor(10000, status)) helper = Child();
      helper = Child();
    }
    ::unlink(socketPath(uid).c_str());
    ::unlink((socketPath(uid) + ".recovery").c_str());
    ::unlink(kRecord);
  };
  std::string buffer;
  char c;
  while (::read(in, &c, 1) == 1) {
    if (c != '\n') {
      buffer += c;
      continue;
    }
    std::istringstream words(buffer);
    buffer.clear();
    std::string command;
    words >> command;
    bool ok = true;
    if (command == "silent") {
      clear();
      silent = rootListener(uid);
      ok = silent.valid();
    } else if (command == "scripted") {
      clear();
      int version = 0;
      std::string mode;
      words >> version >> mode;
      UniqueFd listener = rootListener(uid);
      pid_t pid = ::fork();
      if (pid == 0) serveScripted(listener.get(), version, mode);
      scripted = Child(pid);
    } else if (command == "helper") {
      clear();
      std::string host;
      words >> host;
      helper = spawn({helperBinary(), "--uid", std::to_string(uid), "--host-pid", host});
      ok = eventually([&] {
        struct stat st {};
        return ::lstat(socketPath(uid).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      }, 10000);
    } else if (command == "marker") {
      std::string path = socketPath(uid) + ".recovery";
      std::ofstream(path) << "recovery\n";
      ok = ::chmod(path.c_str(), 0644) == 0;
    } else if (command == "unlink") {
      ok = ::unlink(socketPath(uid).c_str()) == 0;
    } else if (command == "clear") {
      clear();
    } else {
      ok = false;
    }
    std::string reply = ok ? "ok\n" : "fail\n";
    (void)::write(out, reply.data(), reply.size());
  }
  clear();
  ::_exit(0);
}

inline std::string servant(const std::string& command) {
  std::string line = command + "\n";
  if (::write(servantIn, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "dead";
  std::string reply;
  char c;
  while (::read(servantOut, &c, 1) == 1 && c != '\n') reply += c;
  return reply;
}


// Forks the servant (call as root, before any thread starts); the caller then
// drops to the user.
inline void startServant(uid_t uid) {
  ::mkdir("/tmp/velnor-servant", 0755);
  int toServant[2], fromServant[2];
  if (::pipe2(toServant, O_CLOEXEC) != 0 || ::pipe2(fromServant, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toServant[1]);
    ::close(fromServant[0]);
    runServant(toServant[0], fromServant[1], uid);
  }
  ::close(toServant[0]);
  ::close(fromServant[1]);
  servantIn = toServant[1];
  servantOut = fromServant[0];
}

}  // namespace velnor::test
