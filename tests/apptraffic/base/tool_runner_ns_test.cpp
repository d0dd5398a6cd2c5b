// The tool runner against real files in the trusted directories (overlaid in
// this test's private mount namespace) and real child processes.
#include "apptraffic/base/tool_runner_linux.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apptraffic/system_sandbox_files.h"
#include "tests/support/sandbox.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace files = sysprot_test;
using sysprot_test::writeFileAt;

constexpr const char* kFailPrefix = "system capture command failed: ";

// The stand-in tool at a trusted path, resolved like any system tool.
const std::string& standInTool() {
  static const std::string path = [] {
    files::overlayToolDirs();
    files::installProgram(test::fixtureBinary("sysprot_tool"), "/usr/sbin/velnor-stand-in");
    auto resolved = trustedTool("velnor-stand-in");
    if (!resolved) throw std::runtime_error(resolved.error().text());
    return *resolved;
  }();
  return path;
}

std::string firstDirOf(const std::string& dir) {
  // With merged directories the earlier name of the same directory wins.
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (files::realDir(d) == files::realDir(dir)) return std::string(d) + "/";
  return dir + "/";
}

bool processGone(pid_t pid) {
  std::string stat = files::readFileAt("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

pid_t readPid(const std::string& file) { return static_cast<pid_t>(std::atol(files::readFileAt(file).c_str())); }

struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, mode_t>> files;  // dir -> mode of a root-owned copy
  uid_t owner;
  const char* expectedDir;  // nullptr: refused
};

TEST(TrustedTool, TakesTheFirstCopyThatNoUnprivilegedUserCouldHaveAltered) {
  files::overlayToolDirs();
  const std::vector<LookupCase> cases = {
      {"vt-plain", {{"/usr/sbin", 0755}}, 0, "/usr/sbin"},
      {"vt-group-writable", {{"/usr/sbin", 0775}, {"/usr/bin", 0755}}, 0, "/usr/bin"},
      {"vt-other-writable", {{"/usr/sbin", 0757}, {"/usr/bin", 0755}}, 0, "/usr/bin"},
      {"vt-owner-exec-only", {{"/usr/bin", 0700}}, 0, "/usr/bin"},
      {"vt-no-exec", {{"/usr/sbin", 0644}, {"/usr/bin", 0644}}, 0, nullptr},
      {"vt-foreign-owner", {{"/usr/sbin", 0755}, {"/usr/bin", 0755}}, 4321, nullptr},
      {"vt-absent", {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [dir, mode] : c.files) writeFileAt(dir + "/" + c.name, "#!/bin/sh\n", mode, c.owner, c.owner);
    auto found = trustedTool(c.name);
    if (c.expectedDir) {
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(*found, firstDirOf(c.expectedDir) + c.name);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), std::string("required system tool unavailable: ") + c.name);
    }
  }
}

TEST(TrustedTool, ChecksWhatASymbolicLinkLeadsToButReturnsTheLinkItself) {
  files::overlayToolDirs();
  files::mkdirs("/run/vt-targets");
  writeFileAt("/run/vt-targets/good", "#!/bin/sh\n", 0755);
  writeFileAt("/run/vt-targets/group-writable", "#!/bin/sh\n", 0775);
  writeFileAt("/run/vt-targets/foreign", "#!/bin/sh\n", 0755, 4321, 4321);
  files::mkdirs("/run/vt-targets/dir");
  struct Case {
    const char* link;
    const char* target;
    bool accepted;
  };
  const Case cases[] = {
      {"vt-link-good", "/run/vt-targets/good", true},
      {"vt-link-group-writable", "/run/vt-targets/group-writable", false},
      {"vt-link-foreign", "/run/vt-targets/foreign", false},
      {"vt-link-directory", "/run/vt-targets/dir", false},
      {"vt-link-dangling", "/run/vt-targets/none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    std::string link = std::string("/sbin/") + c.link;
    ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    auto found = trustedTool(c.link);
    if (c.accepted) {
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(*found, firstDirOf("/sbin") + c.link);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), std::string("required system tool unavailable: ") + c.link);
    }
  }
}

TEST(TrustedTool, RefusesNamesThatAreNotBareFileNames) {
  files::overlayToolDirs();
  // "/usr/sbin/../bin/sh" would pass every file check.
  for (const char* name : {"../bin/sh", "/bin/sh", "", ".", ".."}) {
    SCOPED_TRACE(name);
    auto found = trustedTool(name);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), std::string("required system tool unavailable: ") + name);
  }
}

TEST(CommandTimeout, PassesArgumentsVerbatimWithTheToolPathAsProgramName) {
  const auto& tool = standInTool();
  auto out = commandTimeout(3s, tool, "", {"args", "two words", "$HOME;id", ""});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, tool + "\nargs\ntwo words\n$HOME;id\n\n");
}

TEST(CommandTimeout, GivesTheToolExactlyTheFixedEnvironment) {
  const auto& tool = standInTool();
  ::setenv("VELNOR_TEST_SECRET", "do-not-pass", 1);
  ::setenv("LD_PRELOAD", "/nonexistent.so", 1);
  auto out = commandTimeout(3s, tool, "", {"env"});
  ::unsetenv("LD_PRELOAD");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(CommandTimeout, FeedsTheInputTextOrEndOfFileOnStandardInput) {
  const auto& tool = standInTool();
  std::string big(200000, 'x');  // more than a pipe holds
  const std::pair<std::string, std::string> cases[] = {
      {"", "0\n"},
      {"flush set inet t s\n", "19\nflush set inet t s\n"},
      {big, "200000\n" + big},
  };
  for (const auto& [input, expected] : cases) {
    auto out = commandTimeout(5s, tool, input, {"stdin"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, expected);
  }
}

TEST(CommandTimeout, CollectsBothOutputsInWriteOrderUntrimmed) {
  const auto& tool = standInTool();
  auto out = commandTimeout(3s, tool, "", {"interleave"});
  ASSERT_TRUE(out) << out.error().text();
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + (i % 2 == 0 ? "o " : "e ");
  EXPECT_EQ(*out, expected);
}

TEST(CommandTimeout, ReportsFailuresWithTheTrimmedOutputOnly) {
  const auto& tool = standInTool();
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {tool, {"fail", "  Error: No such file or directory\n\n", "1"}, "Error: No such file or directory"},
      {tool, {"fail", "multi\nline\n", "2"}, "multi\nline"},
      {tool, {"fail", "", "1"}, ""},
      {"/usr/sbin/velnor-no-such-tool", {"args"}, ""},
      {"/run", {"args"}, ""},
  };
  for (const auto& c : cases) {
    auto out = commandTimeout(3s, c.tool, "", c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), kFailPrefix + c.expected);
  }
}

TEST(CommandTimeout, KillsACommandThatOutlivesItsLimit) {
  const auto& tool = standInTool();
  auto out = commandTimeout(300ms, tool, "", {"hang", "  partial answer\n"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), std::string(kFailPrefix) + "partial answer");

  // A tool that closed its outputs is still waited for and killed.
  out = commandTimeout(300ms, tool, "", {"close-and-hang"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), kFailPrefix);
}

TEST(CommandTimeout, ChildrenHoldingTheOutputCannotKeepTheRunPastItsLimit) {
  const auto& tool = standInTool();
  // A child left in the tool's process group dies with it.
  auto out = commandTimeout(500ms, tool, "", {"orphan", "/run/vt-orphan.pid"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), std::string(kFailPrefix) + "started");
  pid_t orphan = readPid("/run/vt-orphan.pid");
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(test::eventually([&] { return processGone(orphan); }));

  // One that left the group cannot be reached, but the run still ends.
  out = commandTimeout(500ms, tool, "", {"escape", "/run/vt-escape.pid"});
  pid_t escaped = readPid("/run/vt-escape.pid");
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), std::string(kFailPrefix) + "started");
}

// The tool ended early while something it started kept the output open.
// Had the runner already reaped it, its pid - the id of its process group -
// would be free for a new process that leads its own group, and the kill at
// the deadline would hit that unrelated group.
TEST(CommandTimeout, TheDeadlineKillsNoGroupThatTookAnEndedToolsId) {
  const auto& tool = standInTool();
  auto run = std::async(std::launch::async,
                        [&] { return commandTimeout(1500ms, tool, "", {"escape", "/run/vt-reuse.pid"}); });
  ASSERT_TRUE(test::eventually([] { return readPid("/run/vt-reuse.pid.leader") > 0; }));
  const pid_t leader = readPid("/run/vt-reuse.pid.leader");
  ASSERT_TRUE(test::eventually([&] { return processGone(leader); }));
  std::this_thread::sleep_for(100ms);  // time for a runner that reaps at once

  // Ask the kernel for the tool's pid for the next process, which then leads
  // its own group. (Another process on the machine may take it first; then
  // this run proves nothing, but cannot fail.)
  {
    std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
    lastPid << (leader - 1);
  }
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ASSERT_GT(bystander, 0);
  test::Child owned(bystander);

  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), std::string(kFailPrefix) + "started");
  ::kill(readPid("/run/vt-reuse.pid"), SIGKILL);
  EXPECT_FALSE(processGone(bystander)) << "the deadline killed pid " << bystander << " (the tool was " << leader
                                        << ")";
}

TEST(CommandTimeout, ConcurrentRunsNeverHoldEachOthersOutput) {
  const auto& tool = standInTool();
  // Long runs start and die next to short ones. Were a short run's output
  // pipe inherited by a long-running tool, its read would wait for that tool
  // and outlast its own limit.
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int t = 0; t < 4; ++t) {
    slow.emplace_back([&, t] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 * t));
      while (!stop) (void)commandTimeout(1200ms, tool, "", {"hang", "slow"});
    });
  }
  std::atomic<int> runs{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> fast;
  for (int t = 0; t < 3; ++t) {
    fast.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string input = "thread " + std::to_string(t) + " run " + std::to_string(i);
        auto out = commandTimeout(1000ms, tool, input, {"stdin"});
        if (!out || *out != std::to_string(input.size()) + "\n" + input) ++failures;
        ++runs;
      }
    });
  }
  std::this_thread::sleep_for(2500ms);
  stop = true;
  for (auto& f : fast) f.join();
  for (auto& s : slow) s.join();
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velnor
