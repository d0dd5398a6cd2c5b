#include "tests/support/cores.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velnor::test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A file that does not exist yet reads as empty text, so a caller that polls a log simply finds no
// match.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Binding to port 0 makes the kernel pick the port, and getsockname reads it back. The socket
// closes on return, so another process can take the port before the core binds it. 0 means
// failure.
uint16_t freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

bool waitForListener(uint16_t port, int timeoutMs) {
  return eventually(
      [port] {
        // Each attempt uses a new socket, and the one that succeeds reaches the core as a
        // connection without data.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(port);
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      },
      timeoutMs);
}

std::unique_ptr<V2rayCore> V2rayCore::start(const std::vector<CoreAccount>& accounts, const std::string& dir) {
  auto core = std::unique_ptr<V2rayCore>(new V2rayCore());
  core->port_ = freeLoopbackPort();
  core->log_ = dir + "/v2ray-access.log";
  nlohmann::json users = nlohmann::json::array();
  // v2ray sends traffic that matches no rule to the first outbound, so "direct" stays ahead of the
  // account outbounds.
  nlohmann::json outbounds = nlohmann::json::array({{{"tag", "direct"}, {"protocol", "freedom"}}});
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& a : accounts) {
    users.push_back({{"user", a.username}, {"pass", a.password}});
    outbounds.push_back({{"tag", a.tag}, {"protocol", "freedom"}});
    rules.push_back({{"type", "field"}, {"inboundTag", {"socks-in"}}, {"user", {a.username}}, {"outboundTag", a.tag}});
  }
  nlohmann::json config = {
      {"log", {{"access", core->log_}, {"loglevel", "warning"}}},
      {"inbounds",
       {{{"tag", "socks-in"},
         {"listen", "127.0.0.1"},
         {"port", core->port_},
         {"protocol", "socks"},
         {"settings", {{"auth", "password"}, {"accounts", users}, {"udp", true}, {"ip", "127.0.0.1"}}}}}},
      {"outbounds", outbounds},
      {"routing", {{"rules", rules}}},
  };
  const std::string path = dir + "/v2ray.json";
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before v2ray starts.
  std::ofstream(path) << config.dump(2);
  core->child_ = spawn({"/usr/bin/v2ray", "-config", path});
  if (!waitForListener(core->port_)) return nullptr;
  return core;
}

std::string V2rayCore::accessLog() const { return readFile(log_); }

// Lines logged before the call count too. Both texts match as substrings: "rule-1" is also found
// in "rule-10".
bool V2rayCore::waitForLogLine(const std::string& a, const std::string& b, int timeoutMs) const {
  return eventually(
      [&] {
        std::istringstream lines(accessLog());
        std::string line;
        while (std::getline(lines, line)) {
          if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
        }
        return false;
      },
      timeoutMs);
}

std::unique_ptr<MicrosocksCore> MicrosocksCore::start(const std::string& username, const std::string& password) {
  auto core = std::unique_ptr<MicrosocksCore>(new MicrosocksCore());
  core->port_ = freeLoopbackPort();
  core->child_ = spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(core->port_), "-u", username,
                        "-P", password});
  if (!waitForListener(core->port_)) return nullptr;
  return core;
}

std::unique_ptr<FaultCore> FaultCore::start(const std::string& mode, uid_t uid) {
  auto core = std::unique_ptr<FaultCore>(new FaultCore());
  UniqueFd out;
  SpawnOptions options;
  options.captureStdout = &out;
  std::string program = fixtureBinary("socks_fault_core");
  if (uid != 0) {
    // A test user may not reach into the build tree.
    ::mkdir("/tmp/bin", 0755);
    program = installFixture("socks_fault_core", "/tmp/bin/socks_fault_core");
    options.uid = uid;
    options.gid = uid;
  }
  core->child_ = spawn({program, mode}, options);
  core->lines_ = LineChannel(UniqueFd(), std::move(out));
  const std::string first = core->lines_.readLine(10000);
  // The first line must be the port: "port 40123" gives 40123 from offset 5. Later lines stay in
  // the channel for nextReport.
  if (first.rfind("port ", 0) != 0) return nullptr;
  core->port_ = static_cast<uint16_t>(std::stoi(first.substr(5)));
  return core;
}

}  // namespace velnor::test
