// The real velnor-desktop program, run as the session's user under Xvfb with
// a session bus and watched from outside through X.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runner/gui_session.h"
#include "tests/runner/x11_probe.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using velnor::test::eventually;
using velnor::test::gui::FakeWindowManager;
using velnor::test::gui::Process;
using velnor::test::gui::session;
using velnor::test::gui::XConnection;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How long to wait for something the program does in reaction; generous for
// loaded machines, never reached when all is well.
constexpr int kPatience = 20000;

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ProgramTest : public ::testing::Test {
 protected:
  // A copy of the bundle where the client user can read it (the build tree
  // need not be readable by that user).
  static std::string copyBundle(const std::string& name, bool withAssets) {
    fs::path source(VELNOR_DESKTOP_BUNDLE_DIR);
    fs::path target = fs::path(velnor::test::gui::kScratchDir) / name;
    fs::create_directories(target);
    fs::copy(source / "velnor-desktop", target / "velnor-desktop");
    fs::copy(source / "lib", target / "lib", fs::copy_options::recursive);
    if (withAssets) fs::copy(source / "data", target / "data", fs::copy_options::recursive);
    return (target / "velnor-desktop").string();
  }

  Process launch(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {}, const std::string& output = "") {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = session().clientEnvironment();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return Process::start(argv, {session().user.uid, session().user.gid, env, output, -1});
  }

  // Runs a launch that should hand over to the running instance and exit.
  int runToExit(Process process) {
    int status = -1;
    EXPECT_TRUE(process.waitExit(kPatience, status)) << "the launch did not exit";
    return status;
  }

  static std::string startupId(uint32_t time) { return "DESKTOP_STARTUP_ID=velnor-test_TIME" + std::to_string(time); }

  static std::string artifact(const std::string& name) {
    fs::create_directories(VELNOR_GUI_ARTIFACTS_DIR);
    return (fs::path(VELNOR_GUI_ARTIFACTS_DIR) / name).string();
  }

  XConnection x{session().display};
  std::string program = copyBundle("bundle", true);
};

TEST_F(ProgramTest, SecondLaunchPresentsTheRunningWindow) {
  FakeWindowManager wm(x, "Fixture WM");
  Process primary = launch(program, {"--start-hidden"});
  Window window = x.waitForClientWindow(primary.pid());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return !x.viewable(window); }, kPatience));

  EXPECT_EQ(runToExit(launch(program, {}, {startupId(4242)})), 0);
  EXPECT_TRUE(eventually([&] { return x.viewable(window); }, kPatience));
  EXPECT_TRUE(eventually([&] {
    wm.pump();
    return wm.activations() == std::vector<uint32_t>{4242};
  }, kPatience));
  EXPECT_EQ(x.clientWindows(primary.pid()), std::vector<Window>{window});
  EXPECT_TRUE(primary.running());
}

TEST_F(ProgramTest, HiddenAutostartRelaunchLeavesTheRunningInstanceAlone) {
  FakeWindowManager wm(x, "Fixture WM");
  Process primary = launch(program, {"--start-hidden"});
  Window window = x.waitForClientWindow(primary.pid());
  ASSERT_NE(window, 0u);

  struct Case {
    std::vector<std::string> args;
    bool activates;
  };
  std::vector<Case> cases = {
      {{"--launch-mode=autostart", "--start-hidden"}, false},
      {{"--start-hidden", "--launch-mode=autostart"}, false},
      {{"--launch-mode=manual", "--launch-mode=autostart", "--start-hidden"}, false},
      {{"--launch-mode=autostart", "--start-hidden", "--launch-mode=manual"}, true},
      {{"--launch-mode=manual", "--start-hidden"}, true},
      {{"--launch-mode=autostart-delayed", "--start-hidden"}, true},
      {{"--launch-mode=autostart"}, true},
      {{"--start-hidden"}, true},
  };
  uint32_t time = 1000;
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    wm.pump();
    size_t before = wm.activations().size();
    uint32_t caseTime = ++time;
    uint32_t probeTime = ++time;
    EXPECT_EQ(runToExit(launch(program, c.args, {startupId(caseTime)})), 0);
    // A plain launch afterwards always activates; once its request is seen,
    // everything sent before it has been handled.
    EXPECT_EQ(runToExit(launch(program, {}, {startupId(probeTime)})), 0);
    ASSERT_TRUE(eventually([&] {
      wm.pump();
      return !wm.activations().empty() && wm.activations().back() == probeTime;
    }, kPatience));
    std::vector<uint32_t> seen(wm.activations().begin() + before, wm.activations().end());
    std::vector<uint32_t> expected = c.activates ? std::vector<uint32_t>{caseTime, probeTime}
                                                 : std::vector<uint32_t>{probeTime};
    EXPECT_EQ(seen, expected);
  }
  EXPECT_TRUE(primary.running());
}

TEST_F(ProgramTest, TwoQuickClosesEndTheProgramThroughOneShutdown) {
  std::string log = std::string(velnor::test::gui::kScratchDir) + "/velnor-desktop.log";
  Process primary = launch(program, {}, {"G_MESSAGES_DEBUG=Velnor"}, log);
  Window window = x.waitForClientWindow(primary.pid());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually([&] { return x.viewable(window); }, kPatience)) << "the UI did not show the window";

  x.sendDelete(window);
  x.sendDelete(window);
  int status = -1;
  ASSERT_TRUE(primary.waitExit(kPatience, status)) << readFile(log);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(occurrences(readFile(log), "Flutter engine stopped; leaving GTK main loop"), 1) << readFile(log);
}

TEST_F(ProgramTest, TitleBarFollowsTheWindowManagerAndTheWindowIsCaptured) {
  struct Case {
    const char* windowManager;
    bool headerBar;
    const char* screenshot;
  };
  Case cases[] = {
      {"GNOME Shell", true, "velnor-desktop-gnome-shell.png"},
      {"Fixture WM", false, "velnor-desktop-other-wm.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windowManager);
    FakeWindowManager wm(x, c.windowManager);
    Process primary = launch(program, {});
    Window window = x.waitForClientWindow(primary.pid());
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(eventually([&] { return x.viewable(window); }, kPatience));

    // A window that draws its own title bar asks the window manager for no
    // decorations (flags bit 1, decorations 0).
    auto hints = x.longProperty(window, "_MOTIF_WM_HINTS");
    bool undecorated = hints.size() >= 3 && (hints[0] & 2) && hints[2] == 0;
    EXPECT_EQ(undecorated, c.headerBar);
    if (!c.headerBar) {
      EXPECT_EQ(x.textProperty(window, "WM_NAME"), std::optional<std::string>("Velnor"));
      EXPECT_EQ(x.size(window), std::make_pair(1280, 720));
    }

    std::string path = artifact(c.screenshot);
    // The first frames may still be on their way: wait for a drawn window.
    EXPECT_TRUE(eventually([&] { return x.screenshot(window, path) > 200; }, kPatience)) << path;
    std::cout << "screenshot: " << path << "\n";

    x.sendDelete(window);
    int status = -1;
    EXPECT_TRUE(primary.waitExit(kPatience, status));
    EXPECT_EQ(status, 0);
  }
}

TEST_F(ProgramTest, FailedRegistrationExitsWithStatusOne) {
  // The application's name is taken by something that is no instance of the
  // client, so registering with the session fails.
  std::string holderLog = std::string(velnor::test::gui::kScratchDir) + "/holder.log";
  std::string holder = std::string(velnor::test::gui::kScratchDir) + "/bus_name_holder";
  fs::copy(VELNOR_BUS_NAME_HOLDER, holder);
  Process owner = Process::start({holder, "io.velnor.Desktop"},
                                 {session().user.uid, session().user.gid, session().clientEnvironment(), holderLog, -1});
  ASSERT_TRUE(eventually([&] { return readFile(holderLog).find("owned") != std::string::npos; }, kPatience))
      << readFile(holderLog);

  std::string log = std::string(velnor::test::gui::kScratchDir) + "/velnor-desktop.log";
  Process primary = launch(program, {}, {}, log);
  int status = -1;
  ASSERT_TRUE(primary.waitExit(kPatience, status)) << readFile(log);
  EXPECT_EQ(status, 1);
  EXPECT_NE(readFile(log).find("Failed to register: "), std::string::npos) << readFile(log);
  EXPECT_TRUE(owner.running());
}

TEST_F(ProgramTest, FindsItsLibrariesAndIconInItsOwnBundle) {
  fs::path installPrefix = fs::path(velnor::test::gui::kScratchDir) / "installed";
  auto install = velnor::test::run({VELNOR_CMAKE_COMMAND, "--install", VELNOR_BINARY_DIR, "--component",
                                    "velnor-desktop", "--prefix", installPrefix.string()});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  struct Case {
    const char* name;
    std::string program;
    bool icon;
  };
  Case cases[] = {
      {"bundle from the build", program, true},
      {"installed bundle", (installPrefix / VELNOR_DESKTOP_INSTALL_DIR / "velnor-desktop").string(), true},
      {"bundle without assets", copyBundle("bare", false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process primary = launch(c.program, {});
    Window window = x.waitForClientWindow(primary.pid());
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(eventually([&] { return x.viewable(window); }, kPatience));
    EXPECT_EQ(!x.longProperty(window, "_NET_WM_ICON").empty(), c.icon);

    std::string maps = readFile("/proc/" + std::to_string(primary.pid()) + "/maps");
    fs::path lib = fs::path(c.program).parent_path() / "lib";
    for (const char* library : {"libflutter_linux_gtk.so", "libsentry.so", "libwindow_manager_plugin.so",
                                "libdynamic_color_plugin.so"})
      EXPECT_NE(maps.find((lib / library).string()), std::string::npos) << library;

    x.sendDelete(window);
    int status = -1;
    EXPECT_TRUE(primary.waitExit(kPatience, status));
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
