/*
 * Checks the text side of recognising a sandboxed app, with strings in place of processes and
 * files. The steps build on each other: the text of a process's cgroup file gives a leaf, and the
 * leaf, read as a systemd unit name, gives the app it claims to be. That claim counts only once a
 * second source agrees, which is the instance info for a Flatpak and the executable's path for a
 * Snap. Malformed input at any step must give an empty result and not a partial one.
 */
#include "apptraffic/decision/sandbox_identity.h"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// One system-wide root and one in a home directory. /opt/flatpak is left out on purpose, so that a
// well-shaped path below it can serve as a refused case.
const std::vector<std::string> kRoots = {"/var/lib/flatpak", "/home/ada/.local/share/flatpak"};

TEST(CgroupLeaf, TakesTheLastElementOfTheUnifiedHierarchyLine) {
  EXPECT_EQ(cgroupLeaf("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                       "app-flatpak-org.example.Chat-4242.scope\n"),
            "app-flatpak-org.example.Chat-4242.scope");
  // A hybrid layout lists the controllers first.
  EXPECT_EQ(cgroupLeaf("12:pids:/user.slice\n1:name=systemd:/user.slice/x.scope\n0::/a/snap.hello.hello.service\n"),
            "snap.hello.hello.service");
  // The root cgroup has no last element, and a text with only named or numbered v1 lines has no
  // unified entry. Both give an empty leaf, which parseSandboxScope in turn refuses.
  EXPECT_EQ(cgroupLeaf("0::/\n"), "");
  EXPECT_EQ(cgroupLeaf("1:name=systemd:/a/b.scope\n"), "");
  EXPECT_EQ(cgroupLeaf(""), "");
}

TEST(SystemdUnescape, UndoesHexEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(systemdUnescape("app-flatpak-org.kde.kate\\x2deditor.Kate-12.scope"),
            "app-flatpak-org.kde.kate-editor.Kate-12.scope");
  EXPECT_EQ(systemdUnescape("plain"), "plain");
  // Only a lowercase x with two hex digits makes an escape. Anything else after the backslash
  // fails the whole name instead of being passed through literally.
  EXPECT_EQ(systemdUnescape("a\\X2d"), std::nullopt);
  EXPECT_EQ(systemdUnescape("a\\x2"), std::nullopt);
  EXPECT_EQ(systemdUnescape("a\\xzz"), std::nullopt);
  // This and the next escape are well formed but decode to a slash and a NUL byte, which a unit
  // name cannot contain. Letting them through could change where a path or a C string ends.
  EXPECT_EQ(systemdUnescape("a\\x2f"), std::nullopt);
  EXPECT_EQ(systemdUnescape("a\\x00"), std::nullopt);
}

// Table of unit names and the app each must yield. In a Flatpak name the digits after the last
// hyphen are the instance, so "kate-editor.Kate-7" keeps its inner hyphen. In a Snap name the
// first dot after the prefix ends the snap's name, and a scope must end in a uuid, joined by a
// hyphen or a dot, while a service has none.
TEST(SandboxScope, ReadsFlatpakAndSnapUnitNames) {
  // 36 characters with the hyphens. Because the uuid contains hyphens itself, splitting "my-app-"
  // plus uuid at the last hyphen would cut it in the wrong place.
  const std::string uuid = "0f4c9d1e-2b3a-4c5d-8e6f-7a8b9c0d1e2f";
  struct Case {
    std::string leaf;
    std::optional<sandboxApp> app;
  };
  const std::vector<Case> cases = {
      {"app-flatpak-org.example.Chat-4242.scope", sandboxApp{sandboxKind::flatpak, "org.example.Chat", ""}},
      {"app-flatpak-org.kde.kate\\x2deditor.Kate-7.scope", sandboxApp{sandboxKind::flatpak, "org.kde.kate-editor.Kate", ""}},
      {"app-flatpak-org.kde.kate-editor.Kate-7.scope", sandboxApp{sandboxKind::flatpak, "org.kde.kate-editor.Kate", ""}},
      {"snap.hello.hello-" + uuid + ".scope", sandboxApp{sandboxKind::snap, "hello", "hello"}},
      {"snap.hello.universe." + uuid + ".scope", sandboxApp{sandboxKind::snap, "hello", "universe"}},
      {"snap.hello-world.my-app-" + uuid + ".scope", sandboxApp{sandboxKind::snap, "hello-world", "my-app"}},
      {"snap.hello.daemon.service", sandboxApp{sandboxKind::snap, "hello", "daemon"}},
      {"snap.hello_beta.hello.service", sandboxApp{sandboxKind::snap, "hello_beta", "hello"}},
      {"snap.hello.hook.configure-" + uuid + ".scope", sandboxApp{sandboxKind::snap, "hello", "hook.configure"}},
      // Not a sandbox, or malformed.
      {"app-flatpak-org.example.Chat.scope", std::nullopt},
      {"app-flatpak-org.example.Chat-42x.scope", std::nullopt},
      {"app-flatpak-org.example-42.scope", std::nullopt},
      {"app-flatpak-org.example.Chat-42.service", std::nullopt},
      {"app-gnome-org.example.Chat-42.scope", std::nullopt},
      {"snap.hello.hello-1234.scope", std::nullopt},
      {"snap.hello.scope", std::nullopt},
      {"snap.Hello.hello.service", std::nullopt},
      {"snap.hello.hook.-" + uuid + ".scope", std::nullopt},
      {"snap.hello.hel lo.service", std::nullopt},
      {"snapd.service", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSandboxScope(c.leaf), c.app) << c.leaf;
}

// The section decides what a key means: the later name under [Context] must not replace the one
// under [Application]. Blanks around the equals sign of app-path are dropped.
TEST(FlatpakInfo, ReadsTheApplicationNameAndAppPath) {
  const std::string text =
      "[Application]\n"
      "name=org.example.Chat\n"
      "runtime=runtime/org.example.Platform/x86_64/1\n"
      "\n"
      "# comment\n"
      "[Instance]\n"
      "instance-id=123\n"
      "app-path = /var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files\n"
      "runtime-path=/var/lib/flatpak/runtime/org.example.Platform/x86_64/1/def/files\n"
      "[Context]\n"
      "name=not.this.one\n";
  const flatpakInfo info = parseFlatpakInfo(text);
  EXPECT_EQ(info.name, "org.example.Chat");
  EXPECT_EQ(info.appPath, "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files");
  // The name stands before any section, and "[Instance" has no closing bracket and so opens none.
  // Neither value is taken, and the parser returns empty fields instead of an error.
  const flatpakInfo empty = parseFlatpakInfo("name=org.example.Chat\n[Instance\napp-path=/x\n");
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.appPath, "");
}

// The path must be a known root, then app, the id, exactly three elements and a final files.
// "x86_64/stable/abc/files" fits; "current/active/files" has one element too few, and "files/bin"
// goes on too far. The name in the info must match the scope as well.
TEST(FlatpakInfo, ConfirmsAScopeOnlyWithItsOwnAppInAKnownInstallation) {
  const sandboxApp chat{sandboxKind::flatpak, "org.example.Chat", ""};
  struct Case {
    std::string name;
    std::string appPath;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"org.example.Chat", "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files", true},
      {"org.example.Chat", "/home/ada/.local/share/flatpak/app/org.example.Chat/aarch64/beta/0a/files", true},
      {"org.example.Other", "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files", false},
      {"org.example.Chat", "/var/lib/flatpak/app/org.example.Other/x86_64/stable/abc/files", false},
      {"org.example.Chat", "/opt/flatpak/app/org.example.Chat/x86_64/stable/abc/files", false},
      {"org.example.Chat", "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc", false},
      {"org.example.Chat", "/var/lib/flatpak/app/org.example.Chat/current/active/files", false},
      {"org.example.Chat", "/var/lib/flatpak/app/org.example.Chat/x86_64/stable/abc/files/bin", false},
      {"org.example.Chat", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(flatpakConfirmed(chat, flatpakInfo{c.name, c.appPath}, kRoots), c.confirmed) << c.name << " " << c.appPath;
  // The id and the path are those of the accepted first case, so only the kind can cause the
  // refusal.
  const sandboxApp snap{sandboxKind::snap, "org.example.Chat", "x"};
  EXPECT_FALSE(flatpakConfirmed(snap, flatpakInfo{"org.example.Chat", cases[0].appPath}, kRoots));
}

// An executable confirms a snap when it lies below /snap/<name>/<revision>/, where the revision is
// a number, or x and a number for a local install. The link "current" is not a revision, and the
// revision directory itself, with or without a trailing slash, is not an executable.
TEST(SnapScope, IsConfirmedByAnExecutableOfThatSnap) {
  const sandboxApp hello{sandboxKind::snap, "hello", "hello"};
  const sandboxApp beta{sandboxKind::snap, "hello_beta", "hello"};
  EXPECT_TRUE(snapConfirmed(hello, "/snap/hello/27/bin/hello"));
  EXPECT_TRUE(snapConfirmed(hello, "/snap/hello/x1/bin/hello"));
  // A snap installed a second time in parallel has a key after an underscore, but may see its
  // files under the plain name. So hello_beta accepts both directories, while plain hello must not
  // accept the one of hello_beta.
  EXPECT_TRUE(snapConfirmed(beta, "/snap/hello/27/bin/hello"));
  EXPECT_TRUE(snapConfirmed(beta, "/snap/hello_beta/27/bin/hello"));
  EXPECT_FALSE(snapConfirmed(hello, "/snap/hello_beta/27/bin/hello"));
  EXPECT_FALSE(snapConfirmed(hello, "/snap/other/27/bin/hello"));
  EXPECT_FALSE(snapConfirmed(hello, "/snap/hello/current/bin/hello"));
  EXPECT_FALSE(snapConfirmed(hello, "/snap/hello/27"));
  EXPECT_FALSE(snapConfirmed(hello, "/snap/hello/27/"));
  EXPECT_FALSE(snapConfirmed(hello, "/usr/bin/python3"));
  EXPECT_FALSE(snapConfirmed(sandboxApp{sandboxKind::flatpak, "hello", ""}, "/snap/hello/27/bin/hello"));
}

}  // namespace
}  // namespace velnor
