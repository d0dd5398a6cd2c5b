#include "tests/runner/polkit_system.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace velnor::test::gui {

namespace {

constexpr char kRulesDir[] = "/etc/polkit-1/rules.d";
constexpr char kActionsDir[] = "/usr/share/polkit-1/actions";
constexpr char kShadowCopy[] = "/run/velnor-test-users/shadow";

Process* systemBus = nullptr;
Process* polkitd = nullptr;

std::string logPath() { return std::string(kScratchDir) + "/polkitd.log"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

void mountTmpfs(const char* dir) {
  if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw std::runtime_error(std::string("tmpfs over ") + dir + ": " + std::strerror(errno));
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr char kLoaded[] = "Finished loading, compiling and executing";

}  // namespace

void startPolkit(const std::vector<std::string>& extraActions) {
  // The bus, on the path every polkit client uses.
  ::mkdir("/run/dbus", 0755);
  std::string config = std::string(kScratchDir) + "/system-bus.conf";
  writeFile(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)", 0644);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  systemBus = new Process(Process::start({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                          "--nopidfile", "--print-address=" + std::to_string(ready[1])},
                                         {0, 0, {"PATH=/usr/bin:/bin"}, std::string(kScratchDir) + "/system-bus.log",
                                          ready[1]}));
  ::close(ready[1]);
  char c;
  bool addressed = false;
  while (::read(ready[0], &c, 1) == 1) {
    if (c == '\n') {
      addressed = true;
      break;
    }
  }
  ::close(ready[0]);
  if (!addressed) throw std::runtime_error("the system bus did not start");

  // Private rules and actions; the stock actions stay (pkexec's own among
  // them).
  mountTmpfs(kRulesDir);
  std::vector<std::pair<std::string, std::string>> actions;
  if (DIR* dir = ::opendir(kActionsDir)) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.')
        actions.emplace_back(entry->d_name, readFile(std::string(kActionsDir) + "/" + entry->d_name));
    ::closedir(dir);
  }
  for (const auto& path : extraActions)
    actions.emplace_back(path.substr(path.rfind('/') + 1), readFile(path));
  mountTmpfs(kActionsDir);
  for (const auto& [name, text] : actions) writeFile(std::string(kActionsDir) + "/" + name, text, 0644);

  // Passwords of test users.
  ::mkdir("/run/velnor-test-users", 0755);
  writeFile(kShadowCopy, readFile("/etc/shadow"), 0640);
  if (::mount(kShadowCopy, "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("bind over /etc/shadow: ") + std::strerror(errno));

  polkitd = new Process(Process::start({"/usr/lib/polkit-1/polkitd"}, {0, 0, {"PATH=/usr/bin:/bin"}, logPath(), -1}));
  if (!eventually([] { return polkitLog().find("Acquired the name org.freedesktop.PolicyKit1") != std::string::npos; },
                  20000))
    throw std::runtime_error("polkitd did not start: " + polkitLog());
}

void stopPolkit() {
  delete polkitd;
  polkitd = nullptr;
  delete systemBus;
  systemBus = nullptr;
}

void setPolkitRules(const std::string& name, const std::string& javascript) {
  std::string path = std::string(kRulesDir) + "/" + name;
  int before = occurrences(polkitLog(), kLoaded);
  if (javascript.empty())
    ::unlink(path.c_str());
  else
    writeFile(path, javascript, 0644);
  // polkitd reloads on every change it notices; wait until the log has been
  // quiet for a moment after the first reload.
  if (!eventually([&] { return occurrences(polkitLog(), kLoaded) > before; }, 20000))
    throw std::runtime_error("polkitd did not reload its rules: " + polkitLog());
  int seen = occurrences(polkitLog(), kLoaded);
  for (;;) {
    ::usleep(300000);
    int now = occurrences(polkitLog(), kLoaded);
    if (now == seen) break;
    seen = now;
  }
}

void setPassword(const TestUser& user, const std::string& password) {
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), "$6$velnortestsalt$", &data);
  if (!hash || hash[0] == '*') throw std::runtime_error("crypt");
  std::ofstream out(kShadowCopy, std::ios::app);
  out << user.name << ":" << hash << ":19000:0:99999:7:::\n";
  if (!out) throw std::runtime_error("cannot write the test shadow file");
}

std::string polkitLog() { return readFile(logPath()); }

Process startAgent(const TestUser& user, pid_t pid, const std::string& mode, const std::string& password,
                   const std::string& log, const std::string& lang) {
  std::string agent = std::string(kScratchDir) + "/polkit_test_agent";
  struct stat st {};
  if (::stat(agent.c_str(), &st) != 0) {
    writeFile(agent, readFile(VELNOR_POLKIT_TEST_AGENT), 0755);
  }
  ::unlink(log.c_str());
  Process process = Process::start({agent, "--process", std::to_string(pid), "--mode", mode, "--password", password},
                                   {user.uid, user.gid, {"PATH=/usr/bin:/bin", "LANG=" + lang}, log, -1});
  if (!eventually([&] { return readFile(log).find("registered") != std::string::npos; }, 20000))
    throw std::runtime_error("the test agent did not register: " + readFile(log));
  return process;
}

}  // namespace velnor::test::gui
