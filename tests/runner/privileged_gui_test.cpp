// Launching and stopping the real helper through Debian's pkexec and polkitd,
// from a client stand-in that runs the bridge worker's privileged paths as
// the session's (non-root) user. polkit runs on the test's private system bus;
// authorisation comes from rules files or from a test authentication agent.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runner/gui_session.h"
#include "tests/runner/polkit_system.h"
#include "tests/support/sandbox.h"

namespace {

using velnor::test::eventually;
using velnor::test::LineChannel;
using velnor::test::gui::kScratchDir;
using velnor::test::gui::Process;
using velnor::test::gui::session;
using velnor::test::gui::setPolkitRules;

// Set as the session user's password by preparePolkitSystem() and passed to each agent, so a
// "right" agent answers with exactly what PAM expects, while a "wrong" one sends it with "not-" in
// front.
constexpr char kPassword[] = "Velnor-test-password-7";
constexpr char kAction[] = "io.velnor.desktop.app-traffic";
constexpr char kAgentLog[] = "/tmp/velnor-gui/agent.log";
// Upper bound for one wait on polkit or process state; run() allows five times as much, 150000,
// for each line it reads.
constexpr int kPatience = 30000;

std::string installPrefix() { return std::string(kScratchDir) + "/installed"; }
std::string installedHelper() { return installPrefix() + "/lib/velnor-desktop/VelnorAppTraffic"; }
// Has to match socketPath() in the probe, which builds it from its own getuid(). This process runs
// as a different user, so the uid comes from the session: uid 1000 gives
// /run/velnor-app-traffic-1000.sock.
std::string socketPath() { return "/run/velnor-app-traffic-" + std::to_string(session().user.uid) + ".sock"; }
std::string markerPath() { return socketPath() + ".recovery"; }

// A file that cannot be opened reads as empty text. The /proc scans below depend on that, since a
// process may vanish between being listed and being read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel ends each argument with a NUL, so "a\0b\0" becomes {"a", "b"} and empty arguments are
// kept. A process that is gone or has no command line gives an empty vector.
std::vector<std::string> commandLine(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// Two processes share a mount namespace exactly when these link texts are equal. An unreadable
// link gives an empty string, which matches no real namespace; readlink() adds no terminator,
// hence the explicit length.
std::string mountNamespace(const std::string& pid) {
  char target[64] = {};
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Processes of this test's sandbox (other tests run the same paths in their
// own) whose command line starts with `program`.
std::vector<pid_t> processesOf(const std::string& program) {
  std::vector<pid_t> found;
  std::string ours = mountNamespace("self");
  DIR* dir = ::opendir("/proc");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    // Entries such as "self" or "meminfo" convert to 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || mountNamespace(entry->d_name) != ours) continue;
    auto args = commandLine(pid);
    // Only the program itself counts: a pkexec that carries the helper's path as a later argument
    // is not taken for a helper.
    if (!args.empty() && args[0] == program) found.push_back(pid);
  }
  if (dir) ::closedir(dir);
  return found;
}

// Children of `parent` named `comm`.
bool hasChild(pid_t parent, const std::string& comm) {
  bool found = false;
  DIR* dir = ::opendir("/proc");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (std::atoi(entry->d_name) <= 0) continue;
    std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
    // The name stands in parentheses and may itself contain spaces or parentheses, so it runs from
    // the first '(' to the last ')'. In "42 (pkexec) S 7" the text from close + 2 is "S 7": the
    // state, then the parent's pid.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    found = found || (ppid == parent && stat.substr(open + 1, close - open - 1) == comm);
  }
  if (dir) ::closedir(dir);
  return found;
}

// The rule a system administrator would write to let the session's user run
// `action` without asking.
std::string allowRule(const std::string& action) {
  // For any other action or user the function returns nothing, and polkit goes on to the next rule
  // or the action's defaults. A YES here means that no agent is asked.
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"" + action + "\" && subject.user == \"" + session().user.name + "\")\n"
         "    return polkit.Result.YES;\n"
         "});\n";
}

}  // namespace

// Order matters: the action file handed to startPolkit() exists only after the install step, and
// setPolkitRules() needs a running polkitd to load the rules.
void preparePolkitSystem() {
  // The client as a package installs it: helper next to the program, the
  // action with the helper's path among the system's actions.
  auto install = velnor::test::run({VELNOR_CMAKE_COMMAND, "--install", VELNOR_BINARY_DIR, "--component",
                                    "velnor-desktop", "--prefix", installPrefix()});
  if (install.status != 0) throw std::runtime_error("install: " + install.out + install.err);
  velnor::test::gui::startPolkit({installPrefix() + "/share/polkit-1/actions/" + kAction + ".policy"});
  velnor::test::gui::setPassword(session().user, kPassword);
  // The session's user administers this machine, as a desktop's first user
  // usually does.
  setPolkitRules("10-velnor-admin.rules",
                 "polkit.addAdminRule(function(action, subject) {\n"
                 "  return [\"unix-user:" + session().user.name + "\"];\n"
                 "});\n");
}

namespace {

// Every test gets a fresh probe process running as the session's user and drives it line by line
// over its standard input and output. Rules, helpers and the marker live outside that process, so
// TearDown() has to clear them for the next test.
class PrivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string probe = velnor::test::installProgram(VELNOR_PRIVILEGED_PROBE, std::string(kScratchDir) + "/privileged_probe");
    velnor::UniqueFd in, out;
    velnor::test::SpawnOptions options;
    options.uid = session().user.uid;
    options.gid = session().user.gid;
    options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + session().user.home, "LANG=C.UTF-8",
                   "DISPLAY=" + session().display, "XDG_RUNTIME_DIR=" + session().runtimeDir};
    options.stdinWriter = &in;
    options.captureStdout = &out;
    client_ = velnor::test::spawn({probe}, options);
    channel_ = LineChannel(std::move(in), std::move(out));
  }

  void TearDown() override {
    // The client goes first, so that it cannot launch another helper while the rules and helpers
    // are being removed.
    client_.kill(SIGKILL);
    client_.wait();
    for (const auto& rule : rules_) setPolkitRules(rule, "");
    // A helper that outlived its client would leave only at its idle limit;
    // a signal makes it shut down (and remove what it made) now.
    for (pid_t pid : processesOf(installedHelper())) ::kill(pid, SIGTERM);
    // The lambda after << runs only when the wait fails; it lists the command line and the start
    // of the status of each helper still there.
    EXPECT_TRUE(eventually([] { return processesOf(installedHelper()).empty(); }, kPatience)) << [] {
      std::string left;
      for (pid_t pid : processesOf(installedHelper())) {
        for (const auto& arg : commandLine(pid)) left += arg + " ";
        left += "\n" + readFile("/proc/" + std::to_string(pid) + "/status").substr(0, 200) + "\n";
      }
      return left;
    }();
    ::unlink(markerPath().c_str());
  }

  void allow(const std::string& action) {
    // Numbered by the rules already added, so a second call in one test writes 20-allow-1.rules
    // beside 20-allow-0.rules instead of replacing it.
    std::string name = "20-allow-" + std::to_string(rules_.size()) + ".rules";
    setPolkitRules(name, allowRule(action));
    rules_.push_back(name);
  }

  // Sends a command and collects its output lines up to "ok" or "error ...".
  std::vector<std::string> run(const std::string& command) {
    // A successful launch gives {"active true", "status {...}", "ok"}. An empty line also ends the
    // collection, so callers must check the last entry rather than take the end for success.
    std::vector<std::string> lines = {channel_.ask(command, kPatience * 5)};
    while (lines.back() != "ok" && lines.back().rfind("error", 0) != 0 && !lines.back().empty())
      lines.push_back(channel_.readLine(kPatience * 5));
    return lines;
  }

  Process agent(const std::string& mode, const std::string& lang = "C.UTF-8") {
    // pkexec asks polkit about the process that started it, which is the probe, so the agent is
    // registered for the probe's pid.
    return velnor::test::gui::startAgent(session().user, client_.pid(), mode, kPassword, kAgentLog, lang);
  }

  // The probe looks only at whether this file exists: with no socket beside it, "status" then
  // answers -2 instead of -1.
  static void placeMarker() {
    std::ofstream(markerPath()) << "capture may be in force\n";
    ::chmod(markerPath().c_str(), 0644);
  }

  velnor::test::Child client_;
  LineChannel channel_;
  std::vector<std::string> rules_;
};

TEST_F(PrivilegedTest, InstalledActionNamesTheInstalledHelperAndAsksForAnAdministratorEveryTime) {
  auto listed = velnor::test::run({"/usr/bin/pkaction", "--action-id", kAction, "--verbose"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("org.freedesktop.policykit.exec.path -> " + installedHelper()), std::string::npos)
      << listed.out;
  // The newline in each pattern matters: without it "auth_admin_keep", which remembers an
  // authorisation for a while, would match too.
  for (const char* implicit : {"implicit any:      auth_admin\n", "implicit inactive: auth_admin\n",
                               "implicit active:   auth_admin\n"})
    EXPECT_NE(listed.out.find(implicit), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("vendor:            Velnor"), std::string::npos) << listed.out;
}

TEST_F(PrivilegedTest, AnAuthenticatedLaunchStartsTheRealHelperBoundToTheClientAndAStopEndsIt) {
  Process right = agent("right");
  auto launched = run("ensure " + installedHelper());
  ASSERT_EQ(launched.back(), "ok") << readFile(kAgentLog);
  ASSERT_EQ(launched.size(), 3u);
  EXPECT_EQ(launched[0], "active true");
  EXPECT_EQ(launched[1].rfind("status {", 0), 0u) << launched[1];
  EXPECT_NE(launched[1].find("\"active\":false"), std::string::npos) << launched[1];

  auto helpers = processesOf(installedHelper());
  ASSERT_EQ(helpers.size(), 1u);
  std::vector<std::string> expected = {installedHelper(), "--uid", std::to_string(session().user.uid),
                                       "--host-pid", std::to_string(client_.pid())};
  EXPECT_EQ(commandLine(helpers[0]), expected);
  // pkexec hands the helper the standard descriptors it got: input from the
  // null device, output discarded.
  for (int fd : {0, 1, 2}) {
    // Cleared for each descriptor, so a failed readlink() compares as an empty string and fails
    // the check.
    char target[64] = {};
    ::readlink(("/proc/" + std::to_string(helpers[0]) + "/fd/" + std::to_string(fd)).c_str(), target,
               sizeof target - 1);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }

  // The dialog spoke of this product; and the stop asks again, since nothing
  // is kept.
  auto stopped = run("stop " + installedHelper());
  EXPECT_EQ(stopped, (std::vector<std::string>{"active false", "ok"})) << readFile(kAgentLog);
  EXPECT_TRUE(eventually([] { return processesOf(installedHelper()).empty(); }, kPatience));
  // -1 means that neither the socket nor the recovery marker is left.
  EXPECT_EQ(channel_.ask("status"), "status none -1");

  std::string asked = readFile(kAgentLog);
  std::string ask = std::string("ask ") + kAction +
                    " Velnor needs administrator rights to route your applications' network traffic through the "
                    "VPN, or to remove that routing.\nauthenticated\n";
  // Comparing the whole log proves that the launch and the stop each asked exactly once.
  EXPECT_EQ(asked, "registered\n" + ask + ask);
}

TEST_F(PrivilegedTest, TheDialogSpeaksTheSessionsLanguage) {
  // The probe runs with LANG=C.UTF-8, so the translated message can only follow from the agent's
  // language.
  Process dismissing = agent("dismiss", "zh_CN.UTF-8");
  EXPECT_EQ(run("ensure " + installedHelper()).back(), "error 管理员授权已取消");
  EXPECT_EQ(readFile(kAgentLog), std::string("registered\nask ") + kAction +
                                     " Velnor 需要管理员权限，才能让你的应用程序流量经由 VPN 分流，或移除该分流设置。\n");
}

TEST_F(PrivilegedTest, AnAnsweringHelperIsReusedWithoutAskingAnyone) {
  allow(kAction);
  ASSERT_EQ(run("ensure " + installedHelper()).back(), "ok");
  Process watching = agent("hold");
  auto again = run("ensure " + installedHelper());
  // The rule would let a second pkexec through without a word to the agent, so the log alone
  // proves little. The missing "active true" line and the single helper show that nothing was
  // launched.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].rfind("status {", 0), 0u) << again[0];
  EXPECT_EQ(again[1], "ok");
  EXPECT_EQ(processesOf(installedHelper()).size(), 1u);
  EXPECT_FALSE(hasChild(client_.pid(), "pkexec"));
  EXPECT_EQ(readFile(kAgentLog), "registered\n");
}

TEST_F(PrivilegedTest, RefusedAuthorisationEndsTheLaunchWithItsReason) {
  struct Case {
    const char* agent;  // empty: no agent at all
    const char* error;
  };
  const Case cases[] = {
      {"dismiss", "error 管理员授权已取消"},
      {"wrong", "error 管理员授权失败或系统未运行认证代理"},
      {"", "error 管理员授权失败或系统未运行认证代理"},
  };
  // All cases share one client. Each must leave no helper, socket or marker, so that the next
  // starts from the same state.
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.agent ? c.agent : "no agent");
    Process answering;
    if (*c.agent) answering = agent(c.agent);
    auto lines = run("ensure " + installedHelper());
    EXPECT_EQ(lines, (std::vector<std::string>{"active true", c.error}));
    EXPECT_TRUE(processesOf(installedHelper()).empty());
    EXPECT_EQ(channel_.ask("status"), "status none -1");
  }
}

TEST_F(PrivilegedTest, AStopWhileTheDialogIsOpenCancelsTheLaunchAndEndsPkexec) {
  Process holding = agent("hold");
  // ask() takes just the first line; run() would wait for a final line that comes only after the
  // cancel.
  channel_.ask("ensure " + installedHelper());  // "active true" once pkexec runs
  ASSERT_TRUE(eventually([] { return readFile(kAgentLog).find("ask ") != std::string::npos; }, kPatience));
  ASSERT_TRUE(hasChild(client_.pid(), "pkexec"));

  // "cancel" prints nothing itself. It raises the probe's generation, say from 0 to 1, so the
  // request begun under 0 sees itself superseded, and the line read here is that launch's ending.
  EXPECT_EQ(channel_.ask("cancel"), "error service_action_cancelled");
  EXPECT_TRUE(eventually([&] { return !hasChild(client_.pid(), "pkexec"); }, kPatience));
  // polkitd withdrew the question once pkexec was gone.
  EXPECT_TRUE(eventually([] { return readFile(kAgentLog).find("cancelled\n") != std::string::npos; }, kPatience))
      << readFile(kAgentLog);
  EXPECT_TRUE(processesOf(installedHelper()).empty());
}

TEST_F(PrivilegedTest, ALeftoverMarkerIsClearedByTheStopModeAndByALaunch) {
  allow(kAction);
  placeMarker();
  EXPECT_EQ(channel_.ask("status"), "status none -2");
  EXPECT_EQ(run("stop " + installedHelper()), (std::vector<std::string>{"active false", "ok"}));
  // An inverted wait: it passes only if the marker is not seen during the whole interval.
  EXPECT_FALSE(velnor::test::eventually([] { return ::access(markerPath().c_str(), F_OK) == 0; }, 100));

  placeMarker();
  auto launched = run("ensure " + installedHelper());
  ASSERT_EQ(launched.back(), "ok");
  EXPECT_EQ(launched[0], "active true");
  auto helpers = processesOf(installedHelper());
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_EQ(commandLine(helpers[0]), (std::vector<std::string>{installedHelper(), "--uid",
                                                               std::to_string(session().user.uid), "--host-pid",
                                                               std::to_string(client_.pid())}));
  // Checked without waiting, because the marker must be gone by the time the launch reports "ok".
  EXPECT_NE(::access(markerPath().c_str(), F_OK), 0);
}

// The installed action covers only the installed helper's path. For other programs pkexec falls
// back to its generic action, so that is the one allowed here.
TEST_F(PrivilegedTest, AStopThatLeavesTheSocketBehindIsNotConfirmed) {
  // A stand-in "helper" that succeeds without removing anything, and a socket
  // file of the user's that nobody accepts on.
  allow("org.freedesktop.policykit.exec");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath().c_str());
  // Bound but never listened on, the socket file outlives its descriptor and refuses connections,
  // which the probe reports as a leftover (-2).
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Connecting needs write permission on the socket file. Without the change of owner the probe
  // would fail with a permission error instead of the refusal this test needs.
  ASSERT_EQ(::chown(socketPath().c_str(), session().user.uid, session().user.gid), 0);
  ::chmod(socketPath().c_str(), 0600);

  EXPECT_EQ(run("stop /usr/bin/true"), (std::vector<std::string>{"error 管理员停止后仍有应用分流残留，尚未确认停止"}));
  ::unlink(socketPath().c_str());
}

TEST_F(PrivilegedTest, AStopModeThatFailsIsReportedAsSuch) {
  allow("org.freedesktop.policykit.exec");
  placeMarker();
  // The exit status alone decides here: a non-zero one gives this error, and no "active false" is
  // sent.
  EXPECT_EQ(run("stop /usr/bin/false"), (std::vector<std::string>{"error 管理员停止授权失败或捕获清理未完成"}));
}

TEST_F(PrivilegedTest, APkexecThatCannotBeStartedIsReportedForLaunchAndStop) {
  // pkexec vanishes after the support check: an empty file nobody may run
  // takes its place in this test's mount namespace.
  std::string blank = std::string(kScratchDir) + "/no-pkexec";
  std::ofstream(blank).flush();
  ::chmod(blank.c_str(), 0644);
  // The bind mount hides the real program without changing it, and the umount at the end uncovers
  // it for later tests.
  ASSERT_EQ(::mount(blank.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr), 0);
  placeMarker();
  // The error is the only line: "active true" is not sent when pkexec fails to start.
  EXPECT_EQ(run("ensure " + installedHelper()), std::vector<std::string>{"error 无法启动管理员授权"});
  EXPECT_EQ(run("stop " + installedHelper()), std::vector<std::string>{"error 无法启动管理员停止授权"});
  ::umount("/usr/bin/pkexec");
}

TEST_F(PrivilegedTest, AnUnsupportedEnvironmentStartsNoPkexec) {
  placeMarker();
  const std::string text = "error 当前环境缺少 pkexec 或应用分流辅助程序，请以普通用户启动客户端";
  // The flag makes the probe's supported() callback return false; the single line shows that the
  // request ended before any change of the active state.
  EXPECT_EQ(run("ensure --unsupported " + installedHelper()), std::vector<std::string>{text});
  EXPECT_EQ(run("stop --unsupported " + installedHelper()), std::vector<std::string>{text});
  EXPECT_FALSE(hasChild(client_.pid(), "pkexec"));
  EXPECT_TRUE(processesOf(installedHelper()).empty());
}

}  // namespace
