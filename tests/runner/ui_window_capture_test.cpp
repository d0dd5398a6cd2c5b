// The window end to end with real capture, as the desktop user: the client
// installed as a package installs it (helper beside the program, the polkit
// action among the system's), polkitd on the session's private system bus
// with a rule that lets the session's user activate, v2ray as the core,
// started with the configuration the window writes, and an HTTP server on a
// test address. The window itself is worked by ui_window_capture_driver,
// installed beside the helper (the client finds its helper beside its own
// program) and run as the session's user; this side checks what reached the
// server and that after stop nothing of capture is left.
// Needs the nftables queue expression (capture lane).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runner/gui_session.h"
#include "tests/runner/polkit_system.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using velnor::test::eventually;
using velnor::test::gui::kScratchDir;
using velnor::test::gui::Process;
using velnor::test::gui::session;

constexpr char kAction[] = "io.velnor.desktop.app-traffic";
constexpr char kServer[] = "192.0.2.1";
constexpr int kServerPort = 8081;
// Minutes, not seconds: the emulated lane is slow, and shared.
constexpr int kDriverLimitMs = 900000;
constexpr int kPatience = 120000;

std::string installPrefix() { return std::string(kScratchDir) + "/installed"; }
std::string bundleDir() { return installPrefix() + "/lib/velnor-desktop"; }
std::string installedHelper() { return bundleDir() + "/VelnorAppTraffic"; }
std::string socketPath() { return "/run/velnor-app-traffic-" + std::to_string(session().user.uid) + ".sock"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a process runs the installed helper.
bool helperRuns() {
  bool found = false;
  DIR* dir = ::opendir("/proc");
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (std::atoi(entry->d_name) <= 0) continue;
    std::error_code ec;
    found = found || fs::read_symlink(std::string("/proc/") + entry->d_name + "/exe", ec) == installedHelper();
  }
  if (dir) ::closedir(dir);
  return found;
}

// What capture would change in this namespace.
std::string kernelState() {
  std::string state;
  for (const auto& argv : std::vector<std::vector<std::string>>{{"/usr/sbin/nft", "list", "ruleset"},
                                                                {"/usr/sbin/ip", "rule"},
                                                                {"/usr/sbin/ip", "-6", "rule"},
                                                                {"/usr/sbin/ip", "route", "show", "table", "all"},
                                                                {"/usr/sbin/ip", "-6", "route", "show", "table", "all"}})
    state += velnor::test::run(argv).out + "---\n";
  return state;
}

}  // namespace

void preparePolkitSystem() {
  auto install = velnor::test::run({VELNOR_CMAKE_COMMAND, "--install", VELNOR_BINARY_DIR, "--component",
                                    "velnor-desktop", "--prefix", installPrefix()});
  if (install.status != 0) throw std::runtime_error("install: " + install.out + install.err);
  velnor::test::installProgram(VELNOR_UI_WINDOW_DRIVER, bundleDir() + "/ui_window_capture_driver");
  velnor::test::gui::startPolkit({installPrefix() + "/share/polkit-1/actions/" + kAction + ".policy"});
  // The rule a system administrator would write to let the session's user
  // route without being asked.
  velnor::test::gui::setPolkitRules(
      "50-velnor-route.rules",
      std::string("polkit.addRule(function(action, subject) {\n  if (action.id == \"") + kAction +
          "\" && subject.user == \"" + session().user.name + "\")\n    return polkit.Result.YES;\n});\n");
}

namespace {

TEST(UiWindowCaptureTest, TheWindowRoutesAPickedProgramShowsItsFlowAndLeavesNothingAfterStop) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"/usr/sbin/ip", "link", "add", "far0", "type", "veth", "peer", "name", "far1"},
           {"/usr/sbin/ip", "addr", "add", std::string(kServer) + "/24", "dev", "far0"},
           // No link-local addresses coming up later to blur the comparison.
           {"/usr/sbin/ip", "link", "set", "far0", "addrgenmode", "none"},
           {"/usr/sbin/ip", "link", "set", "far1", "addrgenmode", "none"},
           {"/usr/sbin/ip", "link", "set", "far1", "up"},
           {"/usr/sbin/ip", "link", "set", "far0", "up"}})
    ASSERT_EQ(velnor::test::run(argv).status, 0) << argv[2];
  const std::string before = kernelState();

  const std::string scratch = kScratchDir;
  const std::string farLog = scratch + "/far.jsonl";
  Process far = Process::start({"/usr/bin/python3", std::string(VELNOR_SOURCE_DIR) + "/scripts/demo/far_servers.py",
                                kServer, farLog, std::to_string(kServerPort), "", "4096"},
                               {.output = scratch + "/far.log"});
  ASSERT_TRUE(eventually([&] { return readFile(scratch + "/far.log").find("listening") != std::string::npos; },
                         kPatience))
      << readFile(scratch + "/far.log");

  // The user's program: a copy of bash under a name of its own.
  fs::create_directories(scratch + "/apps");
  const std::string fetch = velnor::test::installProgram("/bin/bash", scratch + "/apps/velnor-fetch");
  const std::string core = session().user.home + "/velnor-core.json";
  const std::string shot = scratch + "/ui-routing.png";
  Process::Options options;
  options.uid = session().user.uid;
  options.gid = session().user.gid;
  options.env = session().clientEnvironment();
  options.env.insert(options.env.end(),
                     {"VELNOR_FETCH=" + fetch, std::string("VELNOR_FETCH_ADDRESS=") + kServer,
                      "VELNOR_FETCH_PORT=" + std::to_string(kServerPort), "VELNOR_CORE_CONFIG=" + core,
                      "VELNOR_UI_SCREENSHOT=" + shot});
  options.output = scratch + "/driver.log";
  // The helper runs these under short time limits while capture runs; in the
  // emulated lane the first start of each is the slow one (its files come
  // over 9p), so each has run once before.
  for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/ip", "/usr/bin/systemctl", "/usr/bin/resolvectl"})
    velnor::test::run({tool, "--version"});
  ::chmod(scratch.c_str(), 0777);
  Process driver = Process::start({bundleDir() + "/ui_window_capture_driver", "--gtest_color=no"}, options);

  // The core starts once the window has written its configuration.
  int status = -1;
  Process corePlace;
  bool exited = false;
  for (int waited = 0; waited < kDriverLimitMs && !exited; waited += 200) {
    if (!corePlace.running() && fs::exists(core) && fs::file_size(core) > 0) {
      ::usleep(200000);  // written whole: the window writes it in one go
      corePlace = Process::start({"/usr/bin/v2ray", "-config", core}, {.output = scratch + "/core.log"});
    }
    exited = driver.waitExit(200, status);
  }
  ASSERT_TRUE(exited) << "the window's driver did not finish:\n" << readFile(scratch + "/driver.log");
  EXPECT_EQ(status, 0) << readFile(scratch + "/driver.log") << "\n--- core:\n" << readFile(scratch + "/core.log");

  // The flow reached the far server through the core.
  EXPECT_NE(readFile(farLog).find("\"port\": " + std::to_string(kServerPort)), std::string::npos) << readFile(farLog);

  // Stopped: no helper, no socket, the kernel as it was.
  const bool ended = eventually([] { return !helperRuns(); }, kPatience);
  EXPECT_TRUE(ended);
  // One that outlived a failed run would stay until its idle limit; a
  // signal makes it shut down and remove what it made now.
  if (!ended)
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == installedHelper())
        ::kill(std::atoi(entry.path().filename().c_str()), SIGTERM);
    }
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_FALSE(fs::exists(socketPath() + ".recovery"));
  EXPECT_EQ(kernelState(), before);

  if (status == 0 && fs::exists(shot)) {
    std::error_code ec;
    fs::copy_file(shot, std::string(VELNOR_UI_SCREENSHOTS) + "/ui-routing.png", fs::copy_options::overwrite_existing,
                  ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace
