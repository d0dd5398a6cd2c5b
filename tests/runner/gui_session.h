// The private desktop session of a GUI test process: its own network and
// mount namespaces (so X displays, sockets and /tmp are private and tests run
// in parallel), a real test user, an Xvfb server and a D-Bus session bus run
// by that user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace velnor::test::gui {

// A process started by a GUI test. It is killed and reaped when its owner
// goes away, and killed by the kernel if the test process dies first.
class Process {
 public:
  struct Options {
    uid_t uid = 0;  // drop to this user (and group) when not 0
    gid_t gid = 0;
    std::vector<std::string> env;
    std::string output;  // file receiving standard output and error; empty inherits
    int keepFd = -1;     // a descriptor the child keeps under the same number
  };

  Process() = default;
  static Process start(const std::vector<std::string>& argv, const Options& options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits up to `timeoutMs` for the exit; `status` is the exit code, or 128
  // plus the signal.
  bool waitExit(int timeoutMs, int& status);

 private:
  pid_t pid_ = -1;
};

// Where GUI tests keep their files inside their private /tmp.
inline constexpr char kScratchDir[] = "/tmp/velnor-gui";

struct Session {
  TestUser user;
  std::string display;     // ":N"
  std::string busAddress;  // the session bus
  std::string runtimeDir;  // XDG_RUNTIME_DIR of the user

  // The environment a desktop client of the user gets.
  std::vector<std::string> clientEnvironment() const;
};

// Sets the session up; called once by the GUI test main, as root, before any
// thread starts.
void startSession();
const Session& session();
// Continues the test process as the session's user.
void becomeSessionUser();
void stopSession();

}  // namespace velnor::test::gui
