// The real velnor-desktop, run as the session's user under Xvfb, driven from
// outside through the UI's remote end with gdbus, as scripts do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runner/gui_session.h"
#include "tests/runner/x11_probe.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using velnor::test::eventually;
using velnor::test::gui::Process;
using velnor::test::gui::session;
using velnor::test::gui::XConnection;

constexpr int kPatience = 20000;

struct Caller {
  uid_t uid;
  gid_t gid;
};

class RemoteProgramTest : public ::testing::Test {
 protected:
  // A copy of the bundle the client user can read.
  static std::string copyBundle() {
    fs::path source(VELNOR_DESKTOP_BUNDLE_DIR);
    fs::path target = fs::path(velnor::test::gui::kScratchDir) / "bundle";
    fs::create_directories(target);
    fs::copy(source / "velnor-desktop", target / "velnor-desktop");
    fs::copy(source / "lib", target / "lib", fs::copy_options::recursive);
    return (target / "velnor-desktop").string();
  }

  Process launch(const std::vector<std::string>& args, const std::string& busAddress) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& entry : session().clientEnvironment())
      if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.push_back(entry);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    return Process::start(argv, {session().user.uid, session().user.gid, env, clientLog(), -1});
  }

  // The command a script runs.
  static velnor::test::RunResult gdbus(const Caller& caller, const std::string& busAddress,
                                       const std::string& channel, const std::string& method,
                                       const std::string& arguments) {
    velnor::test::SpawnOptions options;
    options.uid = caller.uid;
    options.gid = caller.gid;
    options.env = {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "LANG=C.UTF-8"};
    return velnor::test::run({"/usr/bin/gdbus", "call", "--session", "--dest", "io.velnor.Desktop",
                              "--object-path", "/io/velnor/Desktop/UI", "--method",
                              "io.velnor.Desktop.UI.InvokeMethod", channel, method, arguments},
                             options);
  }

  // The same call from a process whose root is a Flatpak-like sandbox: its
  // own root directory with /.flatpak-info, the system bound in below it.
  static velnor::test::RunResult gdbusInFlatpakRoot(const Caller& caller, const std::string& busAddress,
                                                    const std::string& channel, const std::string& method,
                                                    const std::string& arguments) {
    const std::string script =
        "set -e\n"
        "r=$(mktemp -d)\n"
        "mount -t tmpfs sandbox \"$r\"\n"
        "for d in usr etc proc dev tmp run; do mkdir \"$r/$d\"; mount --rbind \"/$d\" \"$r/$d\"; done\n"
        "for l in bin lib lib64 sbin; do ln -s \"usr/$l\" \"$r/$l\"; done\n"
        "printf '[Application]\\nname=org.example.Sandboxed\\n' > \"$r/.flatpak-info\"\n"
        "exec chroot --userspec=\"$0\" \"$r\" /usr/bin/gdbus \"$@\"\n";
    velnor::test::SpawnOptions options;
    options.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "LANG=C.UTF-8"};
    return velnor::test::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                              std::to_string(caller.uid) + ":" + std::to_string(caller.gid), "call", "--session",
                              "--dest", "io.velnor.Desktop", "--object-path", "/io/velnor/Desktop/UI", "--method",
                              "io.velnor.Desktop.UI.InvokeMethod", channel, method, arguments},
                             options);
  }

  static std::string clientLog() { return std::string(velnor::test::gui::kScratchDir) + "/client.log"; }
  static std::string readLog() {
    std::ifstream in(clientLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static Caller clientUser() { return {session().user.uid, session().user.gid}; }

  // Waits until the client serves its remote end on `busAddress`.
  static ::testing::AssertionResult served(const std::string& busAddress) {
    velnor::test::RunResult last;
    if (eventually([&] {
          last = gdbus(clientUser(), busAddress, "window_manager", "getPlatformVersion", "null");
          return last.status == 0;
        }, kPatience))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not served: " << last.err;
  }

  XConnection x{session().display};
  std::string program = copyBundle();
};

TEST_F(RemoteProgramTest, ScriptsCallOnlyTheAppTrafficChannelWithGdbus) {
  const std::string bus = session().busAddress;
  Process client = launch({"--start-hidden"}, bus);
  Window window = x.waitForClientWindow(client.pid());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(served(bus)) << readLog();

  struct Step {
    const char* channel;
    const char* method;
    const char* arguments;
    const char* out;
  };
  // Only the app-traffic channel is offered: the window and the plug-ins are
  // the UI's own.
  const Step steps[] = {
      {"window_manager", "isVisible", "null", "('{\"not_implemented\":true}',)\n"},
      {"window_manager", "show", "null", "('{\"not_implemented\":true}',)\n"},
      {"window_manager", "maximize", "{\"animate\": false}", "('{\"not_implemented\":true}',)\n"},
      {"no/such/channel", "status", "null", "('{\"not_implemented\":true}',)\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.channel) + " " + step.method);
    auto result = gdbus(clientUser(), bus, step.channel, step.method, step.arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, step.out);
  }
  EXPECT_FALSE(eventually([&] { return x.viewable(window); }, 1000)) << "a script showed the window";

  // The app-traffic channel answers in one of the three shapes, whatever
  // state the bridge is in.
  auto status = gdbus(clientUser(), bus, "velnor/app-traffic", "status", "null");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.rfind("('{\"", 0), 0u) << status.out;
  bool shaped = status.out.rfind("('{\"result\":", 0) == 0 || status.out.rfind("('{\"error\":", 0) == 0 ||
                status.out == "('{\"not_implemented\":true}',)\n";
  EXPECT_TRUE(shaped) << status.out;

  auto malformed = gdbus(clientUser(), bus, "velnor/app-traffic", "status", "{\"unclosed\": ");
  EXPECT_NE(malformed.status, 0);
  EXPECT_NE(malformed.err.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << malformed.err;
  EXPECT_TRUE(client.running());
}

TEST_F(RemoteProgramTest, OnlyCallersRunningAsTheClientsUserAreServed) {
  // A bus that lets every user connect, so that strangers can reach the
  // client at all. It listens on an abstract socket of this test's private
  // network namespace.
  std::string config = std::string(velnor::test::gui::kScratchDir) + "/open-bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:abstract=velnor-open-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  ::chmod(config.c_str(), 0644);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Process daemon = Process::start({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                   "--print-address=" + std::to_string(ready[1])},
                                  {session().user.uid, session().user.gid, {"PATH=/usr/bin:/bin"}, "", ready[1]});
  ::close(ready[1]);
  std::string bus;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') bus += c;
  ::close(ready[0]);
  ASSERT_FALSE(bus.empty());

  Process client = launch({"--start-hidden"}, bus);
  ASSERT_TRUE(served(bus)) << readLog();

  velnor::test::TestUser stranger = velnor::test::addTestUser(41328);
  struct Case {
    const char* who;
    Caller caller;
    bool served;
  };
  const Case cases[] = {
      {"the client's user", clientUser(), true},
      {"root", {0, 0}, false},
      {"another user", {stranger.uid, stranger.gid}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto result = gdbus(c.caller, bus, "velnor/app-traffic", "status", "null");
    if (c.served) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.rfind("('{\"", 0), 0u) << result.out;
    } else {
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
    }
  }
  // A stranger's malformed call is refused for who sent it, not for what.
  auto malformed = gdbus({stranger.uid, stranger.gid}, bus, "velnor/app-traffic", "status", "{");
  EXPECT_NE(malformed.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << malformed.err;

  // The client's own user, but inside a Flatpak sandbox: a sandboxed
  // application must not point the user's traffic at its own SOCKS port.
  auto sandboxed = gdbusInFlatpakRoot(clientUser(), bus, "velnor/app-traffic", "status", "null");
  EXPECT_NE(sandboxed.status, 0);
  EXPECT_EQ(sandboxed.out, "");
  EXPECT_NE(sandboxed.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << sandboxed.err;
}

// A script that waits for the client's name and calls at once is served:
// the name is owned only once the object is there.
TEST_F(RemoteProgramTest, TheNameAppearsOnlyWithTheObject) {
  const std::string bus = session().busAddress;
  Process client = launch({"--start-hidden"}, bus);
  velnor::test::RunResult first;
  ASSERT_TRUE(eventually([&] {
    first = gdbus(clientUser(), bus, "velnor/app-traffic", "status", "null");
    return first.err.find("ServiceUnknown") == std::string::npos &&
           first.err.find("NameHasNoOwner") == std::string::npos;
  }, kPatience)) << first.err;
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.rfind("('{\"", 0), 0u) << first.out;
  EXPECT_TRUE(client.running());
}

}  // namespace
