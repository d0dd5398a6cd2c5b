// The helper's control service, exercised through the real program as root in
// a private network and mount namespace, with a real desktop user and host.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

// The number is repeated as text in the argument table and in the /run socket names below, so
// those must change with it. 4243 serves there as the user that does not match.
constexpr uid_t kUid = 4242;
const std::string kRevision(64, 'a');

// A running client program and the line channel for giving it commands. Members are destroyed in
// reverse order, so the channel goes before the child.
struct Host {
  Child child;
  LineChannel channel;
  std::string ask(const std::string& line) { return channel.ask(line); }
};

// Plays the desktop side: a client program runs as kUid, its pid is handed to the helper, and its
// requests go through the helper's socket. A test therefore starts the host before the helper.
class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addTestUser(kUid);
    ::mkdir("/tmp/bin", 0755);
    client_ = installFixture("control_client", "/tmp/bin/control_client");
    // Just the expected location. Nothing is there until a helper binds it or a test puts a file
    // in its place.
    socket_ = controlSocketPath(kUid);
  }

  // An empty `exe` selects the usual client. A copy at another path gives a process of the same
  // user that is a different program to the helper.
  Host startHost(const std::string& exe = "") {
    UniqueFd in, out;
    SpawnOptions o;
    o.uid = kUid;
    o.stdinWriter = &in;
    o.captureStdout = &out;
    const std::string program = exe.empty() ? client_ : exe;
    // Braced initialisers are evaluated left to right, so spawn has filled `in` and `out` before
    // LineChannel takes them over.
    Host host{spawn({program, socket_}, o), LineChannel(std::move(in), std::move(out))};
    // Wait until the child has dropped privileges and runs the client.
    EXPECT_TRUE(eventually([&] {
      auto id = readHost(host.child.pid());
      // Both conditions matter. The helper refuses a host pid whose user does not match, and
      // between dropping privileges and starting the client the process has the right uid but
      // still the wrong executable.
      return id.ok() && id->uid == kUid && id->executable == program;
    }));
    return host;
  }

  // Returns once the socket file exists or ten seconds have passed. The helper's stderr replaces
  // what helperErr_ held, so helperStderr speaks of the latest helper.
  Child startHelper(pid_t hostPid, std::vector<std::string> env = {}) {
    SpawnOptions o;
    o.env = std::move(env);
    o.captureStderr = &helperErr_;
    Child helper = spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(hostPid)}, o);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(eventually([&] { return socketReady(); }, 10000)) << "helper never listened";
    return helper;
  }

  bool socketReady() const {
    struct stat st {};
    // lstat does not follow a symbolic link, and a regular file at the path does not count. A
    // socket file outlives the process that bound it, so true says that the file exists, not that
    // someone is listening.
    return ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  // Exit status of the helper within `ms`, or -1.
  int exitStatus(Child& helper, int ms = 15000) {
    int status = 0;
    if (!helper.waitFor(ms, status)) return -1;
    // Death by a signal is mapped above the ordinary codes, so SIGKILL (9) gives 137. A timeout
    // gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads to end of file, which on a pipe comes when the last writer has closed it, so the text is
  // complete once the helper has exited. The tests stream it into a check, where gtest evaluates
  // it just on failure.
  std::string helperStderr() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(helperErr_.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  // Sends one frame from this (root) process.
  std::string rootExchange(const std::string& body) {
    // The connection is made by the test process itself, so the helper sees root as the peer and
    // not the client's user.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "<connect-failed>";
    }
    uint32_t n = static_cast<uint32_t>(body.size());
    // Frames begin with the body length as four bytes, highest first. The 17 bytes of
    // {"method":"stop"} are preceded by 00 00 00 11.
    std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
    f += body;
    (void)::write(fd, f.data(), f.size());
    // Reading until the helper closes works because a connection carries a single exchange.
    std::string data;
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(r));
    ::close(fd);
    // The answer has the same four-byte length in front, which is cut off. Fewer than four bytes
    // means that no answer came, reported with the same word that the client uses.
    return data.size() < 4 ? "<closed>" : data.substr(4);
  }

  std::string client_;
  std::string socket_;
  UniqueFd helperErr_;
};

// Exceptions are turned off, so text that is not JSON, such as "<closed>", becomes a recorded
// failure that shows the text.
nlohmann::json parsed(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// Status 1 is a refusal with its reason, 2 a command line that could not be read, and 0 the help
// text.
TEST_F(ControlServiceTest, RefusesBadArgumentsAndPrivilegesWithTheirStatuses) {
  Host host = startHost();
  // A real client of user 4242, so the rows that use this pid fail for the reason they name and
  // not for a missing process.
  const std::string pid = std::to_string(host.child.pid());
  // 4294967296 is 2^32, which cut to 32 bits would be 0, and it gets the same refusal as uid 0.
  // PKEXEC_UID=04242 is refused although it equals 4242 as a number, so the text itself must
  // agree.
  struct Case {
    std::vector<std::string> args;
    // The user the helper runs as, not the one it is asked to serve.
    uid_t runAs;
    std::vector<std::string> env;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"--uid", "0", "--host-pid", pid}, 0, {}, 1, "需要管理员权限和有效的非 root 桌面用户"},
      {{"--uid", "4294967296", "--host-pid", pid}, 0, {}, 1, "需要管理员权限和有效的非 root 桌面用户"},
      {{"--uid", "4242", "--host-pid", pid, "stray"}, 0, {}, 1, "需要管理员权限和有效的非 root 桌面用户"},
      {{"--uid", "4242", "--host-pid", pid}, kUid, {}, 1, "需要管理员权限和有效的非 root 桌面用户"},
      {{"--uid", "4242", "--host-pid", pid}, 0, {"PKEXEC_UID=04242"}, 1, "授权用户与目标用户不一致"},
      {{"--uid", "4242", "--host-pid", pid}, 0, {"PKEXEC_UID=1000"}, 1, "授权用户与目标用户不一致"},
      {{"--uid", "4242", "--host-pid", "1"}, 0, {}, 1, "宿主进程无效"},
      {{"--uid", "4242", "--host-pid", "999999"}, 0, {}, 1, "宿主进程不存在"},
      {{"--uid", "4243", "--host-pid", pid}, 0, {}, 1, "宿主进程用户不匹配"},
      {{"--uid", "x"}, 0, {}, 2, "--uid"},
      // Truncated to 32 bits this would be a pid of 1000.
      {{"--uid", "4242", "--host-pid", "4294968296"}, 0, {}, 2, "-host-pid"},
      {{"--bogus"}, 0, {}, 2, "桌面宿主 PID"},
      {{"--help"}, 0, {}, 0, "仅停止该用户现有捕获"},
  };
  // A copy the unprivileged case can execute wherever the build tree lives.
  const std::string helper = installProgram(helperBinary(), "/tmp/bin/VelnorAppTraffic");
  for (const auto& c : cases) {
    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SpawnOptions o;
    o.uid = c.runAs;
    o.env = c.env;
    RunResult r = run(argv, o);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    // Checked after each row: a refused start must not leave a socket behind.
    EXPECT_FALSE(socketReady());
  }
}

TEST_F(ControlServiceTest, AnswersTheHostWithTheIdleStatusInSortedKeys) {
  Host host = startHost();
  Child helper = startHelper(host.child.pid(), {"PKEXEC_UID="});
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The helper runs as root, yet the socket belongs to the desktop user; with mode 0600 an
  // ordinary user other than this one could not connect.
  EXPECT_EQ(st.st_uid, kUid);

  std::string text = host.ask(R"(json {"method":"status","request_id":"r1"})");
  // ordered_json keeps the order of the text. The plain json type sorts its keys itself, so
  // checking the order there would pass for any answer.
  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
  auto j = parsed(text);
  EXPECT_EQ(j["supported"], true);
  EXPECT_EQ(j["request_id"], "r1");
  EXPECT_EQ(j["active"], false);
  EXPECT_EQ(j["paused"], true);
  EXPECT_EQ(j["capture_released"], true);
  EXPECT_EQ(j["diagnostics"], nlohmann::json::array());
  EXPECT_EQ(j["diagnostics_version"], 2);
  EXPECT_EQ(j["system_protection_build"], "VELNOR_APP_TRAFFIC_PROTECTION=3;");
  EXPECT_EQ(j["routing_policy_build"], "VELNOR_APP_TRAFFIC_POLICY=3;");
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(ControlServiceTest, AppliesFrameAndDecodingRulesToEachRequest) {
  Host host = startHost();
  Child helper = startHelper(host.child.pid());
  const std::string longId(129, 'x');
  struct Case {
    std::string command;
    // Two kinds of refusal are told apart. A bad length, broken JSON or an unknown key closes the
    // connection; a well-formed request with a bad value is answered with an error text. The
    // length 00500001 is 5242881, one more than the 5242880 that the first row gets through, and
    // the revision ending in "A" has the right 64 characters but not the right case.
    std::string error;  // "" answered without error, "<closed>" no response
  } cases[] = {
      {"pad 5242880", ""},
      {"raw 00500001" + std::string(40, '2') /* one byte over the limit */, "<closed>"},
      {"raw 00000000", "<closed>"},
      {"raw 000000", "<closed>"},
      {"json {\"method\":\"status\"}  \t ", ""},
      {"json {\"method\":\"status\"}{\"method\":\"status\"}", "<closed>"},
      {"json {\"method\":\"status\"", "<closed>"},
      {"json {\"method\":\"status\",\"extra\":1}", "<closed>"},
      {"json {\"method\":\"Status\"}", "不支持的控制命令"},
      {"json {}", "不支持的控制命令"},
      {"json {\"method\":\"status\",\"request_id\":\"" + longId + "\"}", "请求标识无效"},
      {"json {\"method\":\"activate\",\"revision\":\"" + std::string(63, 'a') + "A\"}", "规则版本无效"},
      {"json {\"method\":\"resume\",\"revision\":\"abc\"}", "规则版本无效"},
      {"json {\"method\":\"prepare\"}", "控制消息大小无效"},
      {"json {\"method\":\"updateNodeProtection\"}", "节点保护信息缺失"},
  };
  // One helper takes all rows in turn, so a row also shows that the ones before it left the helper
  // working.
  for (const auto& c : cases) {
    std::string out = host.ask(c.command);
    if (c.error == "<closed>") {
      EXPECT_EQ(out, "<closed>") << c.command.substr(0, 80);
      continue;
    }
    auto j = parsed(out);
    EXPECT_EQ(j["supported"], true) << c.command.substr(0, 80);
    if (c.error.empty()) {
      // Asks for the key itself, so an error with empty text would fail as well.
      EXPECT_FALSE(j.contains("error")) << out;
    } else {
      // A missing key yields the empty default, which shows up as a plain mismatch.
      EXPECT_EQ(j.value("error", ""), c.error) << c.command.substr(0, 80);
    }
  }
  // The overlong id was refused above, but the answer still carries it back in full, so the caller
  // can tell which request failed.
  auto echoed = parsed(host.ask("json {\"method\":\"status\",\"request_id\":\"" + longId + "\"}"));
  EXPECT_EQ(echoed["request_id"], longId);
  // Bad input disturbed nothing: the helper still serves.
  EXPECT_EQ(parsed(host.ask(R"(json {"method":"pause"})"))["paused"], true);
}

TEST_F(ControlServiceTest, ClosesTheSeventeenthSimultaneousConnectionUnanswered) {
  Host host = startHost();
  Child helper = startHelper(host.child.pid());
  // Sixteen connections that send nothing occupy the sixteen slots.
  ASSERT_EQ(host.ask("hold 16"), "held");
  // The 17th is closed at once, without waiting for the others' deadlines.
  EXPECT_EQ(host.ask(R"(json {"method":"status"})"), "<closed>");
  // The reply counts the held connections that were still open, so 16 shows that turning the extra
  // one away cost none of them.
  EXPECT_EQ(host.ask("release"), "16");
  EXPECT_NE(host.ask(R"(json {"method":"status"})"), "<closed>");
}

TEST_F(ControlServiceTest, ConnectionsTheHelperWouldRefuseNeverTakeASlot) {
  Host first = startHost();
  Child helper = startHelper(first.child.pid());
  // The same program at a second path, so `other` differs from the bound client in its executable
  // but not in its user or behaviour.
  installFixture("control_client", "/tmp/bin/other_client");
  Host other = startHost("/tmp/bin/other_client");
  Host second = startHost();

  // Idle connections of the same user from another program, and from a second
  // copy of the client while the bound one runs, each as many as there are slots.
  for (Host* h : {&other, &second}) {
    ASSERT_EQ(h->ask("hold 16"), "held");
    EXPECT_EQ(h->ask("release"), "0") << "held connections were closed at once";
    // Held again and not released, so both refused programs have made their attempts when the
    // bound client asks for its sixteen.
    ASSERT_EQ(h->ask("hold 16"), "held");
  }
  // Every slot is still free for the bound client.
  ASSERT_EQ(first.ask("hold 16"), "held");
  EXPECT_EQ(first.ask("release"), "16");
  // Comes last because a stop from root ends the helper.
  EXPECT_EQ(rootExchange(R"({"method":"stop"})").find("\"error\""), std::string::npos) << "root's stop still gets through";
}

TEST_F(ControlServiceTest, AuthorisesOnlyTheBoundClientProgramAndLetsANewInstanceTakeOver) {
  Host first = startHost();
  Child helper = startHelper(first.child.pid());
  installFixture("control_client", "/tmp/bin/other_client");
  Host other = startHost("/tmp/bin/other_client");
  // The same program as `first` but not the pid the helper was started with, so it has to wait
  // until the bound client is gone.
  Host second = startHost();

  EXPECT_EQ(other.ask(R"(json {"method":"status"})"), "<closed>");
  EXPECT_EQ(second.ask(R"(json {"method":"status"})"), "<closed>") << "first client still runs";
  EXPECT_EQ(rootExchange(R"({"method":"status"})"), "<closed>") << "root may only stop";

  first.child.kill(SIGKILL);
  // Reaps the killed client, so that its pid is really gone and not a zombie when the others ask.
  first.child.wait();
  // Asked before `second`, while no client is bound, so a wrong takeover by this program would
  // show here.
  EXPECT_EQ(other.ask(R"(json {"method":"status"})"), "<closed>") << "another program never takes over";
  auto j = parsed(second.ask(R"(json {"method":"status"})"));
  EXPECT_EQ(j["supported"], true);
  // A second request shows that the takeover lasts beyond the one that caused it.
  EXPECT_NE(second.ask(R"(json {"method":"status"})"), "<closed>");
}

TEST_F(ControlServiceTest, StopsOnRootStopAndExitsCleanly) {
  Host host = startHost();
  Child helper = startHelper(host.child.pid());
  // rootExchange returns the answer's body, so the stop is acknowledged before the helper ends.
  auto j = parsed(rootExchange(R"({"method":"stop"})"));
  EXPECT_EQ(j["active"], false);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(exitStatus(helper), 0) << helperStderr();
  EXPECT_FALSE(socketReady());
}

// Each signal gets a new host and helper, since the previous helper has exited.
TEST_F(ControlServiceTest, ShutsDownInOrderOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Host host = startHost();
    Child helper = startHelper(host.child.pid());
    // An answer means the helper is serving, so its signal handling is set up.
    ASSERT_NE(host.ask(R"(json {"method":"status"})"), "<closed>");
    helper.kill(sig);
    // Zero shows that the signal was handled. Had SIGTERM (15) killed the process, exitStatus
    // would give 143.
    EXPECT_EQ(exitStatus(helper), 0) << "signal " << sig << ": " << helperStderr();
    EXPECT_FALSE(socketReady()) << "signal " << sig;
    struct stat st {};
    EXPECT_EQ(::stat(lockFilePath(kUid).c_str(), &st), 0) << "the lock file stays";
  }
}

// The moment the socket appears the helper is still starting (engine,
// monitor, signal task): a signal then must end it as orderly as later.
TEST_F(ControlServiceTest, ShutsDownInOrderOnASignalRightAfterTheSocketAppears) {
  Host host = startHost();
  SpawnOptions o;
  o.captureStderr = &helperErr_;
  // Started directly and not through startHelper, so that the loop below can look every 100
  // microseconds and send the signal close to the moment the socket appears.
  Child helper =
      spawn({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host.child.pid())}, o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!socketReady() && std::chrono::steady_clock::now() < deadline) ::usleep(100);
  // Fatal, so that no signal is sent to a helper that never got this far.
  ASSERT_TRUE(socketReady()) << "helper never listened";
  helper.kill(SIGTERM);
  EXPECT_EQ(exitStatus(helper), 0) << helperStderr();
  EXPECT_FALSE(socketReady());
}

TEST_F(ControlServiceTest, RemovesThisUsersStaleTemporarySocketNamesAtStart) {
  // Closing a bound socket leaves its file in place, which is just the state a dead helper leaves
  // behind.
  auto boundSocket = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
  };
  const std::string stale = "/run/.velnor-app-traffic-4242.sock.31337";
  // This name and the next two each miss the pattern of `stale` in one way: a uid that merely
  // begins with 4242, a letter after the final number, and a regular file under a fitting name.
  const std::string otherUser = "/run/.velnor-app-traffic-42420.sock.31337";
  const std::string notTemporary = "/run/.velnor-app-traffic-4242.sock.31337x";
  const std::string notSocket = "/run/.velnor-app-traffic-4242.sock.31338";
  boundSocket(stale);
  boundSocket(otherUser);
  boundSocket(notTemporary);
  { std::ofstream(notSocket) << "not a socket"; }

  Host host = startHost();
  Child helper = startHelper(host.child.pid());
  struct stat st {};
  // Failure of lstat is the wanted result here: the name is gone.
  EXPECT_NE(::lstat(stale.c_str(), &st), 0) << "stale temporary name left";
  for (const std::string& kept : {otherUser, notTemporary, notSocket})
    EXPECT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
}

TEST_F(ControlServiceTest, RefusesAPathHeldByAnotherFileAndReplacesAStaleSocket) {
  Host host = startHost();
  { std::ofstream(socket_) << "not a socket"; }
  SpawnOptions o;
  RunResult r = run({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host.child.pid())}, o);
  EXPECT_EQ(r.status, 1);
  // The message is checked too, because other refusals also end with status 1.
  EXPECT_NE(r.err.find("控制路径已被其他文件占用"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the foreign file is left alone";
  ::unlink(socket_.c_str());

  // A socket left behind by a helper that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  // bind fails on a path that exists, hence the unlink of the regular file before it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  Child helper = startHelper(host.child.pid());
  // The answer is the proof, since the stale file alone would already satisfy socketReady.
  EXPECT_NE(host.ask(R"(json {"method":"status"})"), "<closed>");
}

TEST_F(ControlServiceTest, RefusesASecondHelperForTheSameUser) {
  Host host = startHost();
  Child helper = startHelper(host.child.pid());
  RunResult r = run({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host.child.pid())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("该用户已有分流辅助程序"), std::string::npos) << r.err;
  // The refused second helper must leave the first one's socket and service as they were.
  EXPECT_NE(host.ask(R"(json {"method":"status"})"), "<closed>");
}

TEST_F(ControlServiceTest, LeavesAfterTheIdleLimitWhenCaptureNeverBecameActive) {
  Host host = startHost();
  Child helper = startHelper(host.child.pid());
  // -1 means still running. No request is sent meanwhile, and the two waits put the exit between
  // 29 and 35 seconds after the socket was seen.
  EXPECT_EQ(exitStatus(helper, 29000), -1) << "left before the idle limit";
  EXPECT_EQ(exitStatus(helper, 6000), 0) << helperStderr();
  EXPECT_FALSE(socketReady());
}

}  // namespace
}  // namespace velnor::test
