/*
 * Checks that routing rules written as host file paths are read as naming flatpak or snap apps,
 * and that connections are then matched against those rules. The first tests call the path reader,
 * the id and name checks and the installations parser directly, with tables of input and expected
 * result. The matching tests turn short rule specs into a Snapshot, build its routing index with
 * the installation roots in kRoots, and ask Match which rule an ownerPlace meets. Rule ids come
 * from positions in the list, so "r1" says that the second rule won and "default" that none did.
 */
#include "apptraffic/routing/sandbox_paths.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace velnor {
namespace {

using test::hex64;

// The installations that the path and matching tests know about. /opt/flatpak is not among them,
// which is why a path below it expects no app.
const std::vector<std::string> kRoots = {"/var/lib/flatpak", "/home/ada/.local/share/flatpak", "/srv/flatpak"};
// 64 hex digits, used as the commit folder that stands between the branch and files/ in a deployed
// app's path.
const std::string kCommit = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The third field stays empty because a flatpak path names the app as a whole. An empty `inside`
// means the entire app; otherwise it is the path as seen within the sandbox, such as
// /app/bin/chat.
std::optional<sandboxRulePath> flatpak(std::string id, std::string inside = "") {
  return sandboxRulePath{sandboxKind::flatpak, std::move(id), {}, std::move(inside)};
}
// The parameters are not in the order of the fields: `app` comes last here but is stored before
// `inside`. So snap("hello", "", "universe") sets the app and leaves the inside path empty.
std::optional<sandboxRulePath> snap(std::string name, std::string inside = "", std::string app = "") {
  return sandboxRulePath{sandboxKind::snap, std::move(name), std::move(app), std::move(inside)};
}

// The answer depends on the directory flag as much as on the path. /snap/hello names the snap as a
// directory but nothing as an executable, while /snap/bin/hello names it as an executable but
// nothing as a directory.
TEST(SandboxRulePath, ReadsInstallationFoldersLaunchersAndSnapPathsAsTheAppTheyName) {
  struct Case {
    std::string path;
    bool directory;
    std::optional<sandboxRulePath> named;
  };
  const std::string app = "/var/lib/flatpak/app/org.example.Chat";
  // For a path below files/, the part up to and including files is replaced by /app: app +
  // "/current/active/files/bin/chat" gives "/app/bin/chat", and so does the same file under a
  // commit folder. For snaps the name and revision are cut off, so /snap/hello/27/bin/hello gives
  // "/bin/hello".
  const std::vector<Case> cases = {
      // Flatpak: the app's folder and anything above its files is the whole app.
      {app, true, flatpak("org.example.Chat")},
      {app + "/x86_64", true, flatpak("org.example.Chat")},
      {app + "/x86_64/stable/" + kCommit, true, flatpak("org.example.Chat")},
      {app + "/x86_64/stable/" + kCommit + "/files", true, flatpak("org.example.Chat")},
      {app + "/current/active/files", true, flatpak("org.example.Chat")},
      // Below files/: the path the app sees, in any commit.
      {app + "/x86_64/stable/" + kCommit + "/files/bin/chat", false, flatpak("org.example.Chat", "/app/bin/chat")},
      {app + "/current/active/files/bin/chat", false, flatpak("org.example.Chat", "/app/bin/chat")},
      {app + "/current/active/files/lib/helpers", true, flatpak("org.example.Chat", "/app/lib/helpers")},
      // The exported launchers.
      {"/var/lib/flatpak/exports/bin/org.example.Chat", false, flatpak("org.example.Chat")},
      {app + "/current/active/export/bin/org.example.Chat", false, flatpak("org.example.Chat")},
      {app + "/current/active/export/bin/org.example.Other", false, std::nullopt},
      // The user's installation and one from installations.d.
      {"/home/ada/.local/share/flatpak/app/org.example.Chat", true, flatpak("org.example.Chat")},
      {"/srv/flatpak/exports/bin/io.example.Tool", false, flatpak("io.example.Tool")},
      // Not an app: the installation itself, runtimes, files of the app's folder
      // named as executables, malformed ids, other folders.
      {"/var/lib/flatpak", true, std::nullopt},
      {"/var/lib/flatpak/app", true, std::nullopt},
      {"/var/lib/flatpak/runtime/org.example.Platform", true, std::nullopt},
      {app, false, std::nullopt},
      {app + "/current/active/metadata", false, std::nullopt},
      {"/var/lib/flatpak/app/example.Chat", true, std::nullopt},
      {"/var/lib/flatpak/app/org.example.9Chat", true, std::nullopt},
      {"/var/lib/flatpak/exports/bin/org.example.Chat", true, std::nullopt},
      {"/var/lib/flatpakx/app/org.example.Chat", true, std::nullopt},
      {"/opt/flatpak/app/org.example.Chat", true, std::nullopt},
      // Snap: the snap's folder and revision folders are the whole snap.
      {"/snap/hello", true, snap("hello")},
      {"/snap/hello/27", true, snap("hello")},
      {"/snap/hello/current", true, snap("hello")},
      {"/snap/hello/x3", true, snap("hello")},
      // Below a revision: the same path in every revision.
      {"/snap/hello/27/bin/hello", false, snap("hello", "/bin/hello")},
      {"/snap/hello/current/bin/hello", false, snap("hello", "/bin/hello")},
      {"/snap/hello/28/usr/lib", true, snap("hello", "/usr/lib")},
      // Launchers: the snap, or one app of it.
      {"/snap/bin/hello", false, snap("hello")},
      {"/snap/bin/hello.universe", false, snap("hello", "", "universe")},
      {"/snap/bin/hello_beta", false, snap("hello_beta")},
      // Not a snap.
      {"/snap", true, std::nullopt},
      {"/snap/bin", true, std::nullopt},
      {"/snap/bin/hello", true, std::nullopt},
      {"/snap/hello", false, std::nullopt},
      {"/snap/hello/beta/bin/hello", false, std::nullopt},
      {"/snap/Hello/27/bin/hello", false, std::nullopt},
      {"/snapshots/hello/27/bin/hello", false, std::nullopt},
      {"/usr/bin/hello", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Some paths occur in two rows that differ just in the flag, so the message marks the
    // directory ones.
    EXPECT_EQ(sandboxRulePathOf(c.path, c.directory, kRoots), c.named) << c.path << (c.directory ? " (dir)" : "");
  }
}

// With no roots given, a flatpak path names nothing, while /snap is still recognised because it
// does not depend on the list.
TEST(SandboxRulePath, KnowsFlatpakInstallationsOnlyFromTheGivenRoots) {
  EXPECT_EQ(sandboxRulePathOf("/srv/flatpak/app/org.example.Chat", true, {}), std::nullopt);
  EXPECT_EQ(sandboxRulePathOf("/snap/hello", true, {}), snap("hello"));
}

// A flatpak id needs at least three parts. A hyphen is accepted in a middle part, as in
// kate-editor, but refused in the last one, as in my-app, and a part may not begin with a digit.
TEST(SandboxNames, AcceptsFlatpakIdsAndSnapNamesOfTheirFormOnly) {
  for (std::string_view id : {"org.example.App", "io.github.some_one.Tool", "org.kde.kate-editor.Kate", "a.b.c"})
    EXPECT_TRUE(isFlatpakAppId(id)) << id;
  // The list type is spelled out because the braces mix string literals with a string_view, from
  // which no common type can be deduced. The last entry passes its length of 9 so that the NUL
  // byte and the text after it reach the check; without the length the view would end at "org.e".
  for (std::string_view id : std::initializer_list<std::string_view>{"", "org.example", "org..App", ".org.example.App", "org.example.App.", "org.example.2App",
                              "org.example.my-app", "org.exa mple.App", "org/example.App.x", std::string_view("org.e\0x.A", 9)})
    EXPECT_FALSE(isFlatpakAppId(id)) << id;
  // The length limit is 255: "a.b." has 4 characters, so 251 more are accepted and 252 are
  // refused.
  EXPECT_TRUE(isFlatpakAppId("a.b." + std::string(251, 'c')));
  EXPECT_FALSE(isFlatpakAppId("a.b." + std::string(252, 'c')));
  // Digits may lead a snap name, as in 0ad, but may not make up the whole of it, as in 123. What
  // follows the underscore is an instance key with rules of its own: lowercase or digits, not
  // empty, and 11 characters are too many.
  for (std::string_view name : {"hello", "hello-world", "0ad", "hello_beta", "hello_1"}) EXPECT_TRUE(isSnapName(name)) << name;
  for (std::string_view name : {"", "Hello", "123", "-hello", "hello-", "hel--lo", "hello_", "hello_Beta",
                                "hello_12345678901", "hel.lo", "bin/x"})
    EXPECT_FALSE(isSnapName(name)) << name;
}

// The text mixes line endings, spaces around the equals sign, a group of another kind, a relative
// path, a repeated path and a key that merely starts with Path.
TEST(FlatpakInstallations, ReadsThePathOfEveryInstallationGroup) {
  const std::string text =
      "# site installations\n"
      "[Installation \"extra\"]\n"
      "Path=/srv/flatpak\n"
      "DisplayName=Extra\n"
      "\n"
      "[Installation \"music\"]\r\n"
      "Path = /opt/music//flatpak/ \r\n"
      "[Other]\n"
      "Path=/not/an/installation\n"
      "[Installation \"relative\"]\n"
      "Path=relative/path\n"
      "[Installation \"again\"]\n"
      "Path=/srv/flatpak\n"
      "PathX=/srv/other\n";
  // Results keep the order of first appearance and drop the repeat. "/opt/music//flatpak/ \r"
  // loses its trailing blank and slash and its doubled slash, so that later prefix comparisons see
  // one spelling.
  EXPECT_EQ(parseFlatpakInstallationPaths(text), (std::vector<std::string>{"/srv/flatpak", "/opt/music/flatpak"}));
  EXPECT_TRUE(parseFlatpakInstallationPaths("").empty());
  // A bare / yields no installation even though it is an absolute path.
  EXPECT_TRUE(parseFlatpakInstallationPaths("[Installation \"root\"]\nPath=/\n").empty());
}

// --- Matching ---------------------------------------------------------------

struct RuleSpec {
  std::string path;
  std::string kind;  // "executable" or "directory"
  // Defaults to true, so a table row gives a third value just when it needs a disabled rule.
  bool enabled = true;
};

// Builds a complete Snapshot with one rule per spec, in the given order. Order matters because the
// first rule that applies wins.
Snapshot snapshotOf(const std::vector<RuleSpec>& specs) {
  Snapshot s;
  s.schemaVersion = 2;
  s.revision = hex64(0xabc);
  s.host = "127.0.0.1";
  s.port = 1080;
  s.defaultUsername = Secret(hex64(0xd1));
  s.defaultPassword = Secret(hex64(0xd2));
  s.fallbackAction = "bypass";
  // The index i becomes the rule id and also varies the credentials, so two rules never share the
  // inputs of their username and password and results for different rules stay distinguishable.
  for (unsigned i = 0; i < specs.size(); ++i) {
    Rule r;
    r.id = "r" + std::to_string(i);
    r.enabled = specs[i].enabled;
    r.action = "node";
    r.username = Secret(hex64(0x1000 + i));
    r.password = Secret(hex64(0x2000 + i));
    r.applications.push_back({"linux", specs[i].path, "App", "", specs[i].kind});
    s.rules.push_back(r);
  }
  // Done last, since the index is built from the rules that the loop has just added. A test that
  // wants other roots replaces this index afterwards.
  s.index = std::make_shared<const routingIndex>(buildRoutingIndex(s, kRoots));
  return s;
}

const sandboxApp kChat{sandboxKind::flatpak, "org.example.Chat", ""};
const sandboxApp kOtherFlatpak{sandboxKind::flatpak, "org.example.Other", ""};
// For snaps the third field is the app within the snap. kHello and kHelloUniverse are two apps of
// one snap, while kHelloBeta is a separate instance whose name carries the key after the
// underscore.
const sandboxApp kHello{sandboxKind::snap, "hello", "hello"};
const sandboxApp kHelloUniverse{sandboxKind::snap, "hello", "universe"};
const sandboxApp kHelloBeta{sandboxKind::snap, "hello_beta", "hello"};

// Two ways lead to a match: the executable compared with host path rules, allowed by hostPaths,
// and the owner compared with rules that name an app. The rows vary the two independently.
TEST(SandboxMatch, RulesOnHostPathsMeetTheAppsTheyName) {
  const std::string app = "/var/lib/flatpak/app/org.example.Chat";
  struct Case {
    std::string name;
    std::vector<RuleSpec> rules;
    // The path as the process itself sees it, so a flatpak program shows up under /app or /usr and
    // not under the installation folder.
    std::string executable;
    // False means the path belongs to the sandbox's own file tree. Then /usr/bin/python3 in the
    // app does not meet a rule on the host's /usr/bin/python3; with true it does, even when an
    // owner is set.
    bool hostPaths;
    // Null for a program outside any sandbox; otherwise it points to one of the constants above,
    // which outlive the table.
    const sandboxApp* owner;
    std::string expected;  // rule id or "default"
  };
  // In the snap rows the rule /snap/hello/26/bin/hello and the program /snap/hello/28/bin/hello
  // both reduce to /bin/hello, so they match across revisions, but just when the owner is that
  // snap. For hello_beta the program path still says /snap/hello/5, so the instance must be taken
  // from the owner and not from the path.
  const std::vector<Case> cases = {
      {"flatpak folder rule, the app's own program", {{app, "directory"}}, "/app/bin/chat", false, &kChat, "r0"},
      {"flatpak folder rule, the runtime's program in the app", {{app, "directory"}}, "/usr/bin/python3", false, &kChat,
       "r0"},
      {"flatpak folder rule, another app", {{app, "directory"}}, "/app/bin/chat", false, &kOtherFlatpak, "default"},
      {"flatpak folder rule, an unsandboxed program", {{app, "directory"}}, "/app/bin/chat", true, nullptr, "default"},
      {"flatpak exact rule on the program below files/",
       {{app + "/current/active/files/bin/chat", "executable"}}, "/app/bin/chat", false, &kChat, "r0"},
      {"flatpak exact rule from an old commit", {{app + "/x86_64/stable/" + kCommit + "/files/bin/chat", "executable"}},
       "/app/bin/chat", false, &kChat, "r0"},
      {"flatpak exact rule, another program of the app", {{app + "/current/active/files/bin/chat", "executable"}},
       "/app/bin/chat-helper", false, &kChat, "default"},
      {"flatpak folder rule below files/", {{app + "/current/active/files/libexec", "directory"}},
       "/app/libexec/chat/worker", false, &kChat, "r0"},
      {"flatpak exported launcher", {{"/var/lib/flatpak/exports/bin/org.example.Chat", "executable"}},
       "/app/bin/chat", false, &kChat, "r0"},
      {"host rule on /usr/bin, the runtime's program of the same name", {{"/usr/bin/python3", "executable"}},
       "/usr/bin/python3", false, &kChat, "default"},
      {"host folder rule on /usr, the runtime's program", {{"/usr", "directory"}}, "/usr/bin/python3", false, &kChat,
       "default"},
      {"host rule on /usr/bin, the host's own program", {{"/usr/bin/python3", "executable"}}, "/usr/bin/python3", true,
       nullptr, "r0"},
      {"host rule, a program in another namespace that is the same file", {{"/usr/bin/python3", "executable"}},
       "/usr/bin/python3", true, &kChat, "r0"},
      {"snap folder rule, a revision", {{"/snap/hello", "directory"}}, "/snap/hello/27/bin/hello", true, &kHello, "r0"},
      {"snap exact rule on current, revision 27", {{"/snap/hello/current/bin/hello", "executable"}},
       "/snap/hello/27/bin/hello", true, &kHello, "r0"},
      {"snap exact rule on current, revision 28", {{"/snap/hello/current/bin/hello", "executable"}},
       "/snap/hello/28/bin/hello", true, &kHello, "r0"},
      {"snap exact rule on an old revision", {{"/snap/hello/26/bin/hello", "executable"}},
       "/snap/hello/28/bin/hello", true, &kHello, "r0"},
      {"snap exact rule, an unsandboxed program at the revision path",
       {{"/snap/hello/current/bin/hello", "executable"}}, "/snap/hello/28/bin/hello", true, nullptr, "default"},
      {"snap launcher", {{"/snap/bin/hello", "executable"}}, "/snap/hello/28/bin/hello", true, &kHelloUniverse, "r0"},
      {"snap app launcher, that app", {{"/snap/bin/hello.universe", "executable"}}, "/snap/hello/28/bin/universe",
       true, &kHelloUniverse, "r0"},
      {"snap app launcher, another app", {{"/snap/bin/hello.universe", "executable"}}, "/snap/hello/28/bin/hello",
       true, &kHello, "default"},
      {"snap folder rule below a revision", {{"/snap/hello/current/usr/lib", "directory"}},
       "/snap/hello/29/usr/lib/hello/worker", true, &kHello, "r0"},
      {"parallel instance sees its snap under the plain name", {{"/snap/hello_beta/current/bin/hello", "executable"}},
       "/snap/hello/5/bin/hello", true, &kHelloBeta, "r0"},
      {"parallel instance is not the plain snap", {{"/snap/bin/hello", "executable"}}, "/snap/hello/5/bin/hello", true,
       &kHelloBeta, "default"},
      {"earlier host rule wins over a later app rule",
       {{"/snap/hello/27/bin/hello", "executable"}, {"/snap/hello", "directory"}}, "/snap/hello/27/bin/hello", true,
       &kHello, "r0"},
      {"earlier app rule wins over a later host rule",
       {{"/snap/bin/hello", "executable"}, {"/snap/hello/27/bin/hello", "executable"}}, "/snap/hello/27/bin/hello",
       true, &kHello, "r0"},
      {"disabled app rule never matches", {{"/snap/hello", "directory", false}, {"/snap/bin/hello", "executable"}},
       "/snap/hello/27/bin/hello", true, &kHello, "r1"},
  };
  for (const Case& c : cases) {
    const Snapshot s = snapshotOf(c.rules);
    EXPECT_EQ(Match(s, ownerPlace{c.executable, c.hostPaths, c.owner}).ruleId, c.expected) << c.name;
  }
}

// With host paths allowed and no owner, the result must equal that of Match on the bare path.
// Whole results are compared, not just ids, and the empty executable is covered too.
TEST(SandboxMatch, AnOwnerJudgedByHostPathsAloneMatchesAsBefore) {
  const Snapshot s = snapshotOf({{"/opt/tool", "directory"}, {"/usr/bin/curl", "executable"}});
  for (std::string_view executable : {"/opt/tool/bin/x", "/usr/bin/curl", "/usr/bin/wget", ""})
    EXPECT_EQ(Match(s, ownerPlace{executable, true, nullptr}), Match(s, executable)) << executable;
  // With neither host paths nor an owner there is nothing to compare, so even the exact rule on
  // this path does not apply.
  EXPECT_EQ(Match(s, ownerPlace{"/usr/bin/curl", false, nullptr}).ruleId, "default");
}

// The same rules are indexed twice. Without roots the snap rule r1 already works but the flatpak
// rule r0 does not; once the roots are passed, r0 matches as well.
TEST(SandboxMatch, ValidateReadsSnapRulesAndTheEngineAddsFlatpakInstallations) {
  Snapshot s = snapshotOf({{"/var/lib/flatpak/app/org.example.Chat", "directory"}, {"/snap/bin/hello", "executable"}});
  s.index = std::make_shared<const routingIndex>(buildRoutingIndex(s));
  EXPECT_EQ(Match(s, ownerPlace{"/app/bin/chat", false, &kChat}).ruleId, "default");
  EXPECT_EQ(Match(s, ownerPlace{"/snap/hello/1/bin/hello", true, &kHello}).ruleId, "r1");
  s.index = std::make_shared<const routingIndex>(buildRoutingIndex(s, kRoots));
  EXPECT_EQ(Match(s, ownerPlace{"/app/bin/chat", false, &kChat}).ruleId, "r0");
}

// A snap's app is appended after a dot. With an empty app field the name stands alone, without a
// trailing dot.
TEST(SandboxMatch, NamesTheAppForDiagnostics) {
  EXPECT_EQ(sandboxAppName(kChat), "org.example.Chat");
  EXPECT_EQ(sandboxAppName(kHelloUniverse), "hello.universe");
  EXPECT_EQ(sandboxAppName(sandboxApp{sandboxKind::snap, "hello", ""}), "hello");
}

}  // namespace
}  // namespace velnor
