// Real SOCKS5 cores for the relay tests: v2ray (one account per rule, each
// routed to its own tagged outbound so its access log names the rule whose
// credentials a connection used), microsocks, and the project's own fault
// core (tests/fixtures/socks_fault_core.cpp). Each runs as a child process on
// 127.0.0.1 and is killed when its owner goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace velnor::test {

// A free TCP port on 127.0.0.1 at the time of asking.
uint16_t freeLoopbackPort();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForListener(uint16_t port, int timeoutMs = 10000);

struct CoreAccount {
  std::string username;
  std::string password;
  std::string tag;  // outbound tag shown in the access log, e.g. "rule-1"
};

class V2rayCore {
 public:
  // Starts v2ray with a password-only SOCKS5 inbound (UDP on) and one
  // freedom outbound per account; files go to `dir`. Null when it did not
  // come up.
  static std::unique_ptr<V2rayCore> start(const std::vector<CoreAccount>& accounts, const std::string& dir);

  uint16_t port() const { return port_; }
  std::string accessLog() const;
  // Waits until the access log holds a line that contains both texts.
  bool waitForLogLine(const std::string& a, const std::string& b, int timeoutMs = 5000) const;

 private:
  Child child_;
  uint16_t port_ = 0;
  std::string log_;
};

class MicrosocksCore {
 public:
  static std::unique_ptr<MicrosocksCore> start(const std::string& username, const std::string& password);
  uint16_t port() const { return port_; }

 private:
  Child child_;
  uint16_t port_ = 0;
};

// The fault core in one of its modes (see the fixture's header).
class FaultCore {
 public:
  // Runs as `uid` when it is not 0 (a test user that exists).
  static std::unique_ptr<FaultCore> start(const std::string& mode, uid_t uid = 0);
  uint16_t port() const { return port_; }
  // The next per-connection report line ("conn ...").
  std::string nextReport(int timeoutMs = 10000) { return lines_.readLine(timeoutMs); }

 private:
  Child child_;
  LineChannel lines_;
  uint16_t port_ = 0;
};

}  // namespace velnor::test
