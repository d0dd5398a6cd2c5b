// Test support: private namespaces, real test users and their processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "apptraffic/base/fd.h"

namespace velnor::test {

// Path of a program built by this project (for example "VelnorAppTraffic" or
// a fixture name).
std::string helperBinary();
std::string fixtureBinary(const std::string& name);

// Copies a built fixture program to `dest` (mode 0755, root-owned), so a test
// user can run it wherever the build tree lives.
std::string installFixture(const std::string& name, const std::string& dest);
// The same for any built program, for example the helper itself.
std::string installProgram(const std::string& source, const std::string& dest);

// A line-oriented conversation with a child's standard input and output.
class LineChannel {
 public:
  LineChannel() = default;
  LineChannel(UniqueFd in, UniqueFd out) : in_(std::move(in)), out_(std::move(out)) {}
  // Writes `line` and a newline, then returns the next output line (empty
  // with `ok` false when none came within `timeoutMs`).
  std::string ask(const std::string& line, int timeoutMs = 20000);
  std::string readLine(int timeoutMs = 20000);

 private:
  UniqueFd in_, out_;
  std::string buffered_;
};

// Enters private network and mount namespaces with a fresh tmpfs on /run and
// loopback up. Called by the sandboxed test main before any thread starts.
void enterSandbox();

// A desktop user that exists in the sandbox's user database (a test
// /etc/passwd and /etc/group bind-mounted in this mount namespace) with a home
// directory on tmpfs.
struct TestUser {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::string home;
};
TestUser addTestUser(uid_t uid, const std::string& name = "");

// A child process; killed and reaped when the owner goes away.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the process and returns its wait status.
  int wait();
  // Waits up to `timeoutMs`; returns true and the status when it exited.
  bool waitFor(int timeoutMs, int& status);
  void kill(int sig);

 private:
  pid_t pid_ = -1;
};

struct SpawnOptions {
  uid_t uid = 0;  // drop to this uid (and its gid) when not 0
  gid_t gid = 0;
  std::vector<std::string> env;  // exact environment; empty keeps a minimal PATH
  UniqueFd* stdinWriter = nullptr;  // when set, receives the write end of a pipe
  UniqueFd* captureStdout = nullptr;  // when set, receives the read end of a pipe
  UniqueFd* captureStderr = nullptr;
};
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs a program to the end and returns exit status and output.
struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Polls `condition` every 10 ms for up to `timeoutMs`.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000);

}  // namespace velnor::test
