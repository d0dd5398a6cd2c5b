// Rules for sandboxed apps end to end on a kernel with the nftables queue
// expression: Flatpak-shaped apps (bubblewrap over an installation's files/
// folder, with their /.flatpak-info) and a Snap-shaped app (squashfs
// revisions at /snap/<name>/<revision>) run as the desktop user in scopes of
// the real unit names and open TCP flows through the installed capture; what
// each flow got is seen where it lands (the capture mark counted by a probe
// table, or the listener for flows the fallback lets pass) and in the
// diagnostics of the status record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "apptraffic/capture/capture_linux.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"
#include "tests/support/snapshot_json.h"
#include "tests/support/sandboxed_apps.h"
#include "tests/support/test_server.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUid = 4848;
const std::string kHome = "/home/vtest4848";
const std::string kInstallation = kHome + "/.local/share/flatpak";
const std::string kRevision = hex(0xd5, 64);
const std::string kServer = "192.0.2.1";
constexpr uint16_t kTcpPort = 8080;
const std::string kTcpScript = "exec 3<>/dev/tcp/" + kServer + "/" + std::to_string(kTcpPort) + "; echo hi >&3";

std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

Json snapshotJson() {
  // Paths as the catalogue and the folder picker store them: no commit or
  // revision folder.
  Json rules = Json::array({
      ruleJson("host-bash", "direct", "/usr/bin/bash", "executable", 0x10),
      ruleJson("chat-app", "node", kInstallation + "/app/org.velnor.Chat", "directory", 0x20),
      ruleJson("mail-exe", "current", kInstallation + "/app/org.velnor.Mail/current/active/files/bin/mail",
               "executable", 0x30),
      ruleJson("hello-snap", "node", "/snap/hello/current/bin/hello", "executable", 0x40),
  });
  return test::snapshotJson(kRevision, "bypass", rules, oneNodeProtection(kRevision, 0x63, 0x79));
}

long probeCount() {
  const std::string text = runTool("nft", {"list", "chain", "inet", "sandbox_probe", "out"});
  std::regex line(R"(l4proto tcp[^\n]*counter packets (\d+))");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stol(m[1]) : -1;
}

class SandboxCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestUser user = addTestUser(kUid);
    ASSERT_EQ(user.home, kHome);
    if (!scopes_.usable()) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    chat_.install(kUid);
    mail_.install(kUid);
    for (const SnapRevision& revision : revisions_) ASSERT_NO_FATAL_FAILURE(revision.install());
    // The Flatpak runtime's own bash, which the apps see at /usr/bin/bash.
    runtimeBash_ = kInstallation + "/runtime/org.velnor.Platform/x86_64/1/" + chat_.commit + "/files/bin/bash";
    std::filesystem::create_directories(std::filesystem::path(runtimeBash_).parent_path());
    installProgram("/usr/bin/bash", runtimeBash_);
    mustRun("ip", {"link", "add", "sbx0", "type", "dummy"});
    mustRun("ip", {"addr", "add", kServer + "/24", "dev", "sbx0"});
    mustRun("ip", {"link", "set", "sbx0", "up"});
  }
  void TearDown() override {
    runTool("nft", {"delete", "table", "inet", "sandbox_probe"});
    runTool("ip", {"link", "del", "sbx0"});
    for (const SnapRevision& revision : revisions_) revision.remove();
  }

  void startRouting() {
    host_ = spawn({"/bin/sleep", "600"}, SpawnOptions{.uid = kUid});
    ASSERT_TRUE(eventually([&] {
      auto id = readHost(host_.pid());
      return id.ok() && id->uid == kUid && id->executable.ends_with("/sleep");
    }));
    auto created = NewEngine(host_.pid(), kUid);
    ASSERT_TRUE(created.ok()) << created.error().text();
    engine_ = std::move(*created);
    auto snapshot = DecodeSnapshot(snapshotJson().dump());
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
    ASSERT_EQ(errorOf(engine_->Prepare(&*snapshot)), "");
    ASSERT_EQ(errorOf(engine_->Activate(kRevision)), "");
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", KernelCapture::journal(*engine_).Mark);
    mustRun("nft", {"-f", "-"},
            std::string("table inet sandbox_probe {\n chain out {\n  type filter hook output priority 0; policy accept;\n") +
                "  meta mark " + mark + " meta l4proto tcp counter\n }\n}\n");
  }

  ScopeTree scopes_;
  FlatpakApp chat_{kInstallation, "org.velnor.Chat", "chat"};
  FlatpakApp mail_{kInstallation, "org.velnor.Mail", "mail"};
  const SnapRevision revisions_[2] = {{"hello", "27"}, {"hello", "28"}};
  std::string runtimeBash_;
  Child host_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SandboxCaptureTest, RoutesSandboxedAppsByTheRulesOnTheirHostPaths) {
  UniqueFd tcp = boundServer(SOCK_STREAM, kServer, kTcpPort);
  ASSERT_NO_FATAL_FAILURE(startRouting());

  std::string uuid = kScopeUuid;
  auto snapScope = [&](char last) {
    uuid.back() = last;
    return "snap.hello.hello-" + uuid + ".scope";
  };
  auto inFlatpak = [&](const FlatpakApp& app, const std::string& program,
                       const std::vector<std::pair<std::string, std::string>>& overlays) {
    auto args = app.bubblewrap(overlays);
    args.insert(args.end(), {program, "-c", kTcpScript});
    return args;
  };
  auto inSnap = [&](const SnapRevision& revision) {
    auto args = revision.bubblewrap();
    args.insert(args.end(), {revision.inside() + "/bin/hello", "-c", kTcpScript});
    return args;
  };
  const std::vector<std::pair<std::string, std::string>> runtime = {{runtimeBash_, "/usr/bin/bash"}};

  struct Case {
    std::string name;
    std::string scope;  // empty: a plain program of the user
    std::vector<std::string> command;
    std::string application;  // the executable as the diagnostics name it
    std::string rule;         // rule id, or "default" (the fallback lets it pass)
    std::string appId;        // the sandboxed app the diagnostics name
  };
  const std::vector<Case> cases = {
      {"Flatpak app under a folder rule", "app-flatpak-org.velnor.Chat-101.scope",
       inFlatpak(chat_, "/app/bin/chat", runtime), "/app/bin/chat", "chat-app", "org.velnor.Chat"},
      {"Flatpak app under an exact rule on its executable", "app-flatpak-org.velnor.Mail-102.scope",
       inFlatpak(mail_, "/app/bin/mail", runtime), "/app/bin/mail", "mail-exe", "org.velnor.Mail"},
      {"the runtime's /usr/bin/bash is not the host's", "app-flatpak-org.velnor.Mail-103.scope",
       inFlatpak(mail_, "/usr/bin/bash", runtime), "/usr/bin/bash", "default", "org.velnor.Mail"},
      {"the host's own /usr/bin/bash shown in a sandbox", "app-flatpak-org.velnor.Mail-104.scope",
       inFlatpak(mail_, "/usr/bin/bash", {}), "/usr/bin/bash", "host-bash", "org.velnor.Mail"},
      {"snap revision 27", snapScope('7'), inSnap(revisions_[0]), "/snap/hello/27/bin/hello", "hello-snap",
       "hello.hello"},
      {"snap revision 28", snapScope('8'), inSnap(revisions_[1]), "/snap/hello/28/bin/hello", "hello-snap",
       "hello.hello"},
      {"the host program at the sandboxed one's path", "", {"/usr/bin/bash", "-c", kTcpScript}, "/usr/bin/bash",
       "host-bash", ""},
  };

  std::printf("%-52s %-11s %-16s %s\n", "case", "rule", "app", "went");
  for (const Case& c : cases) {
    const long before = probeCount();
    Child app = c.scope.empty() ? spawn(c.command, SpawnOptions{.uid = kUid})
                                : spawnInScope(scopes_.scope(c.scope), kUid, c.command);
    std::string went;
    if (c.rule == "default") {
      EXPECT_EQ(arrivals(tcp.get(), true, 15s), 1) << c.name;
      EXPECT_EQ(probeCount(), before) << c.name;
      went = "direct";
    } else {
      // A lease renewal that misses its limit on a loaded emulated machine
      // stops routing; the status says so.
      EXPECT_TRUE(eventually([&] { return probeCount() > before; }, 15000))
          << c.name << ": " << engine_->Status().toJson().dump();
      EXPECT_EQ(arrivals(tcp.get(), true, 300ms), 0) << c.name;
      went = "captured";
    }
    app.kill(SIGKILL);
    app.wait();

    // The newest diagnostics entry of this executable names the rule and
    // the app.
    const Json diagnostics = engine_->Status().toJson()["diagnostics"];
    const Json* entry = nullptr;
    auto sequence = [](const Json& e) {
      const std::string id = e.value("event_id", "");
      return std::stoll(id.substr(id.rfind('.') + 1));
    };
    for (const Json& e : diagnostics) {
      if (e.value("application", "") == c.application && e.value("app_id", "") == c.appId) {
        if (!entry || sequence(e) > sequence(*entry)) entry = &e;
      }
    }
    if (!entry) {
      ADD_FAILURE() << c.name << ": no diagnostics entry; status " << engine_->Status().toJson().dump();
      continue;
    }
    EXPECT_EQ(entry->value("rule_id", ""), c.rule) << c.name << ": " << entry->dump();
    EXPECT_EQ(entry->value("sandbox", ""),
              c.appId.empty() ? "" : (c.appId.starts_with("org.") ? "flatpak" : "snap"))
        << c.name;
    std::printf("%-52s %-11s %-16s %s\n", c.name.c_str(), entry->value("rule_id", "").c_str(),
                c.appId.empty() ? "-" : c.appId.c_str(), went.c_str());
  }

  ASSERT_EQ(errorOf(engine_->Stop()), "");
  runTool("nft", {"delete", "table", "inet", "sandbox_probe"});
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
