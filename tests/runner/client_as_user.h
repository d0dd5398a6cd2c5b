// Runs a piece of client code in a forked process that has dropped to a test
// user, as the desktop client does, and brings its outcome back as text. The
// child waits for the parent's go-ahead, so the parent can first start a
// helper bound to it (the child is the helper's host process).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace velnor::test {

class ClientAsUser {
 public:
  // Forks now; `body` runs in the child once go() is called. Its return value,
  // or "error:" + the text of a std::exception it raised, is the outcome.
  ClientAsUser(uid_t uid, gid_t gid, std::function<std::string()> body) {
    int go[2], out[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(3);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(0);
      std::string result;
      try {
        result = body();
      } catch (const std::exception& e) {
        result = std::string("error:") + e.what();
      }
      size_t off = 0;
      while (off < result.size()) {
        ssize_t n = ::write(out[1], result.data() + off, result.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(out[1]);
    go_ = go[1];
    out_ = out[0];
  }
  ~ClientAsUser() {
    if (go_ >= 0) ::close(go_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ClientAsUser(const ClientAsUser&) = delete;
  ClientAsUser& operator=(const ClientAsUser&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the child run and waits for its outcome.
  std::string go() {
    (void)::write(go_, "g", 1);
    ::close(go_);
    go_ = -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int out_ = -1;
};

}  // namespace velnor::test
