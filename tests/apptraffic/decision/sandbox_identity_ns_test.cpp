// Identities of sandboxed owners read from real processes: apps run with
// bubblewrap as the desktop user in cgroup scopes of the real unit names,
// Flatpak-shaped (an installation's files/ folder and /.flatpak-info) and
// Snap-shaped (squashfs revisions at /snap/<name>/<revision>).
#include "apptraffic/decision/sandbox_identity_linux.h"

#include <gtest/gtest.h>

#include "tests/support/sandboxed_apps.h"

namespace velnor::test {
namespace {

// The digits also appear in the home directory inside chat_'s root, so the two must change
// together. The installations test uses kUid + 1 to get an account of its own.
constexpr uid_t kUid = 4811;
// Waits on its standard input, which the test holds open.
const std::string kIdle = "read -r _";

// Fixture for tests that need live sandboxes: a test user, a cgroup tree to start apps in, one
// properly installed Flatpak app and the lookup under test. Each test gets a fresh
// sandboxIdentities, so counts of cached scopes start from zero.
class SandboxIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = addTestUser(kUid);
    // A skip in SetUp also keeps the test body from running, so no test goes on to start an app
    // without a scope to put it in.
    if (!scopes_.usable()) GTEST_SKIP() << "no writable cgroup v2 hierarchy";
    chat_.install(kUid);
    // The roots come from the real installation list of this user, so chat_ can be confirmed only
    // while its root equals one of the returned paths.
    identities_.setFlatpakRoots(flatpakInstallations(kUid));
  }

  // `command` in a scope, as the user, kept until the test ends.
  Child start(const std::string& leaf, const std::vector<std::string>& command) {
    UniqueFd input;
    Child child = spawnInScope(scopes_.scope(leaf), kUid, command, SpawnOptions{.stdinWriter = &input});
    // Closing the write end would give the shell end of file on its read and let it exit, and its
    // /proc entries would go with it. Moving the descriptor into the fixture keeps the process
    // readable after this method returns.
    inputs_.push_back(std::move(input));
    return child;
  }

  TestUser user_;
  ScopeTree scopes_;
  FlatpakApp chat_{"/home/vtest4811/.local/share/flatpak", "org.velnor.Chat", "chat"};
  sandboxIdentities identities_;
  // Members are destroyed in reverse order, so these write ends close and idle shells can finish
  // before scopes_ and user_ are torn down.
  std::vector<UniqueFd> inputs_;
};

TEST_F(SandboxIdentityTest, KnowsAFlatpakAppByItsScopeAndInstanceInfoAndCachesItPerScope) {
  Child app = start("app-flatpak-org.velnor.Chat-4242.scope", [&] {
    // bubblewrap() gives the sandbox command up to the program; the program and its arguments have
    // to be appended last.
    auto args = chat_.bubblewrap();
    args.insert(args.end(), {"/app/bin/chat", "-c", kIdle});
    return args;
  }());
  std::optional<socketOwner> owner = sandboxedProcess(app.pid(), "/app/bin/chat");
  ASSERT_TRUE(owner);
  const ownerSandbox found = identities_.lookup(*owner, kUid);
  ASSERT_TRUE(found.app);
  EXPECT_EQ(*found.app, (sandboxApp{sandboxKind::flatpak, "org.velnor.Chat", ""}));
  // /app/bin/chat names nothing on the host.
  EXPECT_FALSE(found.hostPaths);
  // One confirmed scope makes one entry. The second lookup must give the same app and leave the
  // count at 1, so it adds no entry for a scope already known.
  EXPECT_EQ(identities_.cachedScopes(), 1u);
  EXPECT_EQ(identities_.lookup(*owner, kUid).app, found.app);
  EXPECT_EQ(identities_.cachedScopes(), 1u);

  // A pid whose process is not the one recorded gives nothing.
  socketOwner reused = *owner;
  // The pid is still alive and its scope is already cached, so only the start time differs. The
  // result must be empty all the same: a cached scope does not stand in for the check that this is
  // the recorded process.
  reused.startTime = "1";
  const ownerSandbox gone = identities_.lookup(reused, kUid);
  EXPECT_FALSE(gone.app);
  EXPECT_FALSE(gone.hostPaths);
}

TEST_F(SandboxIdentityTest, ConfirmsAFlatpakScopeOnlyWithItsOwnInfo) {
  FlatpakApp other{chat_.root, "org.velnor.Other", "other"};
  other.install(kUid, "org.velnor.Chat");  // its info names another app
  FlatpakApp rootOwned{chat_.root, "org.velnor.Rooted", "rooted"};
  rootOwned.install(kUid);
  // Only the owner changes; the info still holds what install() wrote. This isolates the rule that
  // the file must belong to the user the lookup is made for. Changing the owner to root needs a
  // privileged test process.
  ASSERT_EQ(::chown(rootOwned.infoPath().c_str(), 0, 0), 0);
  // This app is complete and consistent, but its root is not among the installations handed over
  // in SetUp.
  FlatpakApp elsewhere{"/tmp/not-an-installation", "org.velnor.Away", "away"};
  elsewhere.install(kUid);
  struct Case {
    std::string name;
    std::string leaf;
    const FlatpakApp* app;
  };
  const std::vector<Case> cases = {
      {"info of another app", "app-flatpak-org.velnor.Other-1.scope", &other},
      {"info not written by the user", "app-flatpak-org.velnor.Rooted-2.scope", &rootOwned},
      {"app outside every installation", "app-flatpak-org.velnor.Away-3.scope", &elsewhere},
      {"scope of another app", "app-flatpak-org.velnor.Mail-4.scope", &chat_},
  };
  // Every case has its own leaf, so no result can come from the scope of an earlier case.
  for (const Case& c : cases) {
    auto args = c.app->bubblewrap();
    args.insert(args.end(), {"/app/bin/" + c.app->program, "-c", kIdle});
    Child app = start(c.leaf, args);
    std::optional<socketOwner> owner = sandboxedProcess(app.pid(), "/app/bin/" + c.app->program);
    ASSERT_TRUE(owner) << c.name;
    EXPECT_FALSE(identities_.lookup(*owner, kUid).app) << c.name;
  }
  // Four refused lookups leave no entry behind, so only confirmed scopes are cached.
  EXPECT_EQ(identities_.cachedScopes(), 0u);
}

// hostPaths says whether the recorded executable path can be used to judge the program from the
// host. Equal path text is not enough: the path must lead to the same file in both mount
// namespaces.
TEST_F(SandboxIdentityTest, HostPathsJudgeAnotherNamespacesProgramOnlyWhenItIsTheSameFile) {
  // The runtime's own bash at /usr/bin/bash, a different file from the
  // host's; and a sandbox whose /usr/bin/bash is the host's.
  const std::string runtime = chat_.root + "/runtime/org.velnor.Platform/x86_64/1/" + chat_.commit + "/files";
  std::filesystem::create_directories(runtime + "/bin");
  // The runtime's program is installed from the host's own bash, so the first case depends on
  // which file is running and not on a different path or kind of program.
  installProgram("/usr/bin/bash", runtime + "/bin/bash");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> overlays;
    bool hostPaths;
  };
  const std::vector<Case> cases = {
      {"runtime's own /usr/bin/bash", {{runtime + "/bin/bash", "/usr/bin/bash"}}, false},
      {"the host's /usr/bin/bash shown in the sandbox", {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto args = chat_.bubblewrap(c.overlays);
    args.insert(args.end(), {"/usr/bin/bash", "-c", kIdle});
    // The counter gives the scopes -100 and -101. With a shared name the second case could meet
    // the entry cached for the first.
    Child app = start("app-flatpak-org.velnor.Chat-" + std::to_string(100 + n++) + ".scope", args);
    std::optional<socketOwner> owner = sandboxedProcess(app.pid(), "/usr/bin/bash");
    ASSERT_TRUE(owner) << c.name;
    const ownerSandbox found = identities_.lookup(*owner, kUid);
    EXPECT_EQ(found.hostPaths, c.hostPaths) << c.name;
    // The app is recognised in both cases, so identity and hostPaths are decided independently of
    // each other.
    ASSERT_TRUE(found.app) << c.name;
    EXPECT_EQ(found.app->id, "org.velnor.Chat") << c.name;
  }

  // A program of the helper's own namespace, in no sandbox scope.
  UniqueFd input;
  Child host = spawn({"/usr/bin/bash", "-c", kIdle}, SpawnOptions{.uid = kUid, .stdinWriter = &input});
  // The start time is still empty here; the polling below fills it in once the process has become
  // bash.
  socketOwner owner{host.pid(), "", "/usr/bin/bash", "", ""};
  std::array<char, kProcTextSize> buffer;
  // Between fork and exec the child still shows the test's own executable. Waiting for
  // /usr/bin/bash before taking the start time makes the recorded path and the live process agree.
  // The time is copied into a string because readProcStat returns only a view.
  ASSERT_TRUE(eventually([&] {
    Result<std::string> exe = processExecutable(host.pid());
    Result<std::string_view> start = readProcStat(host.pid(), buffer);
    if (!exe || !start || *exe != "/usr/bin/bash") return false;
    owner.startTime = std::string(*start);
    return true;
  }));
  const ownerSandbox plain = identities_.lookup(owner, kUid);
  EXPECT_TRUE(plain.hostPaths);
  EXPECT_FALSE(plain.app);
}

TEST_F(SandboxIdentityTest, KnowsASnapByItsScopeAndAnExecutableOfAnyRevision) {
  const SnapRevision revisions[] = {{"hello", "27"}, {"hello", "28"}};
  // A fatal assertion inside a helper returns only from that helper, so the wrapper is needed to
  // stop the test here. Both revisions are in place before either is run.
  for (const SnapRevision& revision : revisions) ASSERT_NO_FATAL_FAILURE(revision.install());
  for (const SnapRevision& revision : revisions) {
    auto args = revision.bubblewrap();
    const std::string executable = revision.inside() + "/bin/hello";
    args.insert(args.end(), {executable, "-c", kIdle});
    std::string uuid = kScopeUuid;
    // The last digit of the revision replaces the last character of the uuid: 27 ends it in 7 and
    // 28 in 8. Both are hex digits, so the names stay well formed, and each revision gets its own
    // scope instead of a cached answer.
    uuid.back() = revision.revision.back();
    Child app = start("snap.hello.hello-" + uuid + ".scope", args);
    std::optional<socketOwner> owner = sandboxedProcess(app.pid(), executable);
    ASSERT_TRUE(owner) << revision.revision;
    const ownerSandbox found = identities_.lookup(*owner, kUid);
    ASSERT_TRUE(found.app) << revision.revision;
    EXPECT_EQ(*found.app, (sandboxApp{sandboxKind::snap, "hello", "hello"}));
    EXPECT_FALSE(found.hostPaths);
  }
  // A scope of another snap is not confirmed by this snap's program.
  auto args = revisions[0].bubblewrap();
  args.insert(args.end(), {revisions[0].inside() + "/bin/hello", "-c", kIdle});
  // The unit name alone would claim the snap "other", but the running executable lies under
  // /snap/hello, so no app may be reported.
  Child other = start(std::string("snap.other.other-") + kScopeUuid + ".scope", args);
  std::optional<socketOwner> owner = sandboxedProcess(other.pid(), revisions[0].inside() + "/bin/hello");
  ASSERT_TRUE(owner);
  EXPECT_FALSE(identities_.lookup(*owner, kUid).app);
  for (const SnapRevision& revision : revisions) revision.remove();
}

TEST(FlatpakInstallationsOfAUser, AreTheSystemsTheUsersAndThoseConfigured) {
  const TestUser user = addTestUser(kUid + 1);
  // extra.conf is written before b.conf, yet /opt/b/flatpak is expected first: the result does not
  // follow the order of creation.
  writeText("/tmp/installations.d/extra.conf", "[Installation \"extra\"]\nPath=/srv/flatpak\n");
  writeText("/tmp/installations.d/b.conf", "[Installation \"b\"]\nPath=/opt/b/flatpak\n");
  writeText("/tmp/installations.d/ignored.txt", "[Installation \"c\"]\nPath=/opt/c\n");
  writeText("/tmp/installations.d/user.conf", "[Installation \"u\"]\nPath=/opt/u\n");
  // Ownership is the only thing that rules this file out, as its name and contents have the
  // accepted form. Otherwise a user could add an installation root and have apps in it confirmed.
  ASSERT_EQ(::chown("/tmp/installations.d/user.conf", user.uid, user.gid), 0);
  EXPECT_EQ(flatpakInstallations(user.uid, "/tmp/installations.d"),
            (std::vector<std::string>{"/var/lib/flatpak", user.home + "/.local/share/flatpak", "/opt/b/flatpak",
                                      "/srv/flatpak"}));
  // A configuration directory that does not exist is no error; the system's and the user's own
  // installations remain.
  EXPECT_EQ(flatpakInstallations(user.uid, "/tmp/none"),
            (std::vector<std::string>{"/var/lib/flatpak", user.home + "/.local/share/flatpak"}));
}

}  // namespace
}  // namespace velnor::test
