// Dante (danted) as a SOCKS5 core that checks RFC 1929 credentials against a
// private password file through PAM, names the user of every UDP
// association in its log, and ends an association with its control
// connection. Only inside a sandbox: it mounts its own /etc/pam.d.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"

namespace velnor::test {

class DanteCore {
 public:
  struct Account {
    std::string username;
    std::string password;
  };

  // Starts danted on 127.0.0.1:port with the accounts; files go to `dir`.
  // Null when it did not come up.
  static std::unique_ptr<DanteCore> start(const std::vector<Account>& accounts, const std::string& dir,
                                          uint16_t port, const std::string& external = "127.0.0.1") {
    auto core = std::unique_ptr<DanteCore>(new DanteCore);
    core->log_ = dir + "/danted.log";
    core->port_ = port;
    std::ofstream(dir + "/pwfile") << passwords(accounts);
    // PAM finds services only in /etc/pam.d; this mount namespace gets its own.
    ::mkdir((dir + "/pam.d").c_str(), 0755);
    std::ofstream(dir + "/pam.d/velnor-test-core")
        << "auth required pam_pwdfile.so pwdfile=" << dir << "/pwfile nodelay\n"
        << "account required pam_permit.so\n";
    if (::mount((dir + "/pam.d").c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0) return nullptr;
    // Unprivileged work as root too: danted opens its listening socket as the
    // unprivileged user, and the relays talk only to a core port of root or
    // the desktop user.
    std::ofstream(dir + "/danted.conf") << "logoutput: " << core->log_ << "\n"
                                        << "internal: 127.0.0.1 port = " << port << "\n"
                                        << "external: " << external << "\n"
                                        << "socksmethod: pam.username\n"
                                        << "clientmethod: none\n"
                                        << "user.privileged: root\n"
                                        << "user.unprivileged: root\n"
                                        << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                        << "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                                        << "  command: connect udpassociate udpreply\n"
                                        << "  log: connect disconnect error iooperation\n"
                                        << "  pam.servicename: velnor-test-core\n}\n";
    // In the foreground, so that the child is danted itself.
    core->child_ = spawn({"/usr/sbin/danted", "-f", dir + "/danted.conf", "-N", "1"});
    if (!eventually([&] { return core->log().find("running") != std::string::npos; }, 10000)) return nullptr;
    return core;
  }

  uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Log lines that contain every one of `parts`.
  std::vector<std::string> lines(const std::vector<std::string>& parts) const {
    std::vector<std::string> found;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }

 private:
  DanteCore() = default;

  static std::string passwords(const std::vector<Account>& accounts) {
    std::string out;
    for (const auto& a : accounts) {
      auto hashed = run({"/usr/bin/openssl", "passwd", "-6", a.password});
      std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
      out += a.username + ":" + hash + "\n";
    }
    return out;
  }

  Child child_;
  uint16_t port_ = 0;
  std::string log_;
};

}  // namespace velnor::test
