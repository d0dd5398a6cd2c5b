// Start-up recovery and cleanup against the real nft and ip in a private
// network namespace: leftovers of interrupted starts are removed with
// verification, while hostile or foreign kernel state and a journal of a
// helper that still runs are refused and left in place.
#include "apptraffic/capture/recovery_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apptraffic/capture/capture_linux.h"
#include "apptraffic/base/control_lock.h"
#include "apptraffic/base/host_identity.h"
#include "apptraffic/capture/recovery_marker_linux.h"
#include "tests/apptraffic/capture_kernel_state.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

// The capture table, the guard table and the recovery marker below take their names from this user
// id.
constexpr uint32_t kUid = 4343;

// Success becomes the empty string, so one comparison checks the outcome and prints the error text
// when it differs.
std::string errorOf(const Outcome& o) { return o.ok() ? "" : o.error().text(); }

// The pid and start time together identify the helper. The mark and table number are what
// installInterruptedStart puts into the policy rules and local routes, so recovery has to find
// them again through the journal.
captureJournal journalFor(pid_t pid, const std::string& start, uint32_t mark = 0x5A123456, int64_t table = 23456) {
  return captureJournal{kUid, pid, start, mark, table, 1};
}

// runTool turns a failed command into text starting with "<failed", so a table that nft cannot
// list counts as absent.
bool tableExists(const std::string& family, const std::string& name) {
  return runTool("nft", {"list", "table", family, name}).rfind("<failed", 0) != 0;
}

void writeMarker(mode_t mode = 0600) {
  const std::string path = recoveryMarkerPath(kUid);
  { std::ofstream(path) << ""; }
  // The mode is set after creation because the umask trims what a new file gets. Without this step
  // a group-writable marker such as 0620 could not be relied on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

bool markerPresent() {
  struct stat st {};
  // lstat looks at the link itself, so a marker that is a symbolic link counts as present wherever
  // it points.
  return ::lstat(recoveryMarkerPath(kUid).c_str(), &st) == 0;
}

TEST(StartupRecoveryTest, RemovesAnInterruptedStartOfAHelperThatIsGone) {
  Child gone = spawn({"/bin/true"});
  const pid_t deadPid = gone.pid();
  // Waiting reaps the child, so its pid no longer names a process when the journal is read.
  gone.wait();
  Child other = spawn({"/bin/sleep", "60"});
  // startTimeOf gives an empty string until the process can be read. The second case needs a live
  // pid whose real start time differs from the journal's "1".
  ASSERT_TRUE(eventually([&] { return !startTimeOf(other.pid()).empty(); }));

  struct Case {
    const char* name;
    captureJournal journal;
  } cases[] = {
      {"dead helper", journalFor(deadPid, "4242")},
      {"pid reused by a process with another start time", journalFor(other.pid(), "1")},
  };
  for (const auto& c : cases) {
    installInterruptedStart(c.journal);
    // Shows that the setup took effect. Otherwise the empty listing expected after recovery would
    // prove nothing.
    ASSERT_NE(leftovers(), "");
    EXPECT_EQ(errorOf(StartupRecovery(kUid)), "") << c.name;
    EXPECT_EQ(leftovers(), "") << c.name;
  }
}

TEST(StartupRecoveryTest, RefusesAJournalOfAHelperThatStillRuns) {
  Child helper = spawn({"/bin/sleep", "60"});
  ASSERT_TRUE(eventually([&] { return !startTimeOf(helper.pid()).empty(); }));
  // Pid and start time both match a live process here, which is what separates this journal from
  // the reused pid in the test above.
  installInterruptedStart(journalFor(helper.pid(), startTimeOf(helper.pid())));
  const std::string before = leftovers();

  EXPECT_EQ(errorOf(StartupRecovery(kUid)), "another capture helper is still running");
  EXPECT_EQ(errorOf(CleanupStale(kUid)), "another capture helper is still running");
  EXPECT_EQ(leftovers(), before) << "nothing of the running helper's capture is touched";

  // The kernel state stays as it was and just the process goes away. The same journal now names a
  // helper that is gone, so recovery may remove it.
  helper.kill(SIGKILL);
  helper.wait();
  EXPECT_EQ(errorOf(StartupRecovery(kUid)), "");
  EXPECT_EQ(leftovers(), "");
}

TEST(StartupRecoveryTest, RefusesForeignAndAmbiguousTablesAndGuardsAndLeavesThemInPlace) {
  const std::string table = captureTableName(kUid);
  const std::string guard = guardTableName(kUid);
  // A well-formed journal of this user, so that the case with two comment lines is refused for its
  // second comment and not for the first.
  const std::string journal = journalFor(4242, "1").comment();
  struct Case {
    std::string name;
    std::string tableFamily, tableName;
    std::string ruleset;
    // Empty for the table of family ip: recovery succeeds there because it does not take that
    // table for its own, yet the table must still exist afterwards.
    std::string error;
  } cases[] = {
      {"two comment lines", "inet", table,
       "table inet " + table + " {\n comment \"" + journal + "\"\n chain c {\n  comment \"second\"\n }\n}\n",
       "ambiguous capture ownership comment"},
      {"a backslash in the comment", "inet", table, "table inet " + table + " { comment \"a\\\\b\"; }\n",
       "ambiguous capture ownership comment"},
      {"no comment", "inet", table, "table inet " + table + " { }\n", "capture table belongs to another owner"},
      {"the journal of another user", "inet", table,
       "table inet " + table + " { comment \"" + captureJournal{kUid + 1, 4242, "1", 0x5A000002, 10001, 1}.comment() +
           "\"; }\n",
       "capture table ownership invalid"},
      {"a guard of another owner", "inet", guard, "table inet " + guard + " { comment \"velnor-app-traffic-recovery-v1:1\"; }\n",
       "recovery guard belongs to another owner"},
      {"a guard without a comment", "inet", guard, "table inet " + guard + " { }\n", "capture table belongs to another owner"},
      {"the capture name in family ip", "ip", table, "table ip " + table + " { comment \"x\"; }\n", ""},
  };
  for (const auto& c : cases) {
    mustRun("nft", {"-f", "-"}, c.ruleset);
    EXPECT_EQ(errorOf(StartupRecovery(kUid)), c.error) << c.name;
    EXPECT_TRUE(tableExists(c.tableFamily, c.tableName)) << c.name << ": left in place";
    // The test deletes the table itself, since several cases reuse one name and nft would merge
    // the next ruleset into a table that still exists.
    mustRun("nft", {"delete", "table", c.tableFamily, c.tableName});
  }
  EXPECT_EQ(leftovers(), "");
}

TEST(StartupRecoveryTest, RemovesAGuardAndAMarkerFoundAlone) {
  const std::string guard = "table inet " + guardTableName(kUid) + " { comment \"" + guardComment(kUid) + "\"; }\n";
  struct Case {
    const char* name;
    bool guard, marker;
  } cases[] = {{"guard", true, false}, {"marker", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    if (c.guard) mustRun("nft", {"-f", "-"}, guard);
    if (c.marker) writeMarker();
    EXPECT_EQ(errorOf(StartupRecovery(kUid)), "") << c.name;
    // Checked apart from leftovers(), which lists tables, rules and routes but no files.
    EXPECT_FALSE(markerPresent()) << c.name;
    EXPECT_EQ(leftovers(), "") << c.name;
  }
  EXPECT_EQ(errorOf(StartupRecovery(kUid)), "") << "nothing to do";
}

TEST(StartupRecoveryTest, RefusesUnsafeRecoveryMarkers) {
  addTestUser(kUid);
  const std::string path = recoveryMarkerPath(kUid);
  struct Case {
    const char* name;
    std::function<void()> make;
    // Expected from both StartupRecovery and removeRecoveryMarker. The symbolic link fails on
    // opening, with the system's text for ELOOP, while the other three are refused for their
    // owner, link count or mode.
    std::string error;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0); },
       "open " + path + ": too many levels of symbolic links"},
      {"foreign owner", [&] { writeMarker(); ASSERT_EQ(::chown(path.c_str(), kUid, kUid), 0); },
       "unsafe application recovery marker"},
      {"two links", [&] { writeMarker(); ASSERT_EQ(::link(path.c_str(), "/run/second-link"), 0); },
       "unsafe application recovery marker"},
      {"group-writable", [&] { writeMarker(0620); }, "unsafe application recovery marker"},
  };
  for (const auto& c : cases) {
    // A failed ASSERT inside make returns from the lambda alone, so the expectations below still
    // run for that case.
    c.make();
    EXPECT_EQ(errorOf(StartupRecovery(kUid)), c.error) << c.name;
    EXPECT_EQ(errorOf(removeRecoveryMarker(kUid)), c.error) << c.name;
    EXPECT_TRUE(markerPresent()) << c.name << ": left in place";
    ::unlink(path.c_str());
    ::unlink("/run/second-link");
  }

  // The helper does not start over an unsafe marker, and opens no socket.
  writeMarker(0660);
  Child host = spawn({"/bin/sleep", "60"}, SpawnOptions{.uid = kUid});
  // A freshly spawned child may not yet have switched user or started sleep. The helper gets this
  // pid as its host, so the test waits until both can be seen.
  ASSERT_TRUE(eventually([&] {
    auto id = readHost(host.pid());
    return id.ok() && id->uid == kUid && id->executable.ends_with("/sleep");
  }));
  RunResult r = run({helperBinary(), "--uid", std::to_string(kUid), "--host-pid", std::to_string(host.pid())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unsafe application recovery marker\n");
  struct stat st {};
  // A failing lstat shows that no control socket was left at the path once the helper had exited.
  EXPECT_NE(::lstat(controlSocketPath(kUid).c_str(), &st), 0);
  EXPECT_TRUE(markerPresent());
}

TEST(CleanupRulesTest, RemovesRulesAndRoutesNamedOnlyByTheJournalInMemory) {
  auto tools = trustedCaptureTools(kUid);
  ASSERT_TRUE(tools.ok());
  captureJournal remembered;
  EXPECT_EQ(errorOf(KernelCapture::removeCapture(*tools, remembered)), "") << "no table and no journal: nothing to do";

  captureJournal journal = journalFor(::getpid(), startTimeOf(::getpid()));
  // Without the journal table, nothing in nft names these rules and routes. The journal passed to
  // removeCapture is the one source for their mark and table number.
  installInterruptedStart(journal, /*table=*/false);
  remembered = journal;
  // The journal names this live process, yet removal goes ahead: removeCapture does not refuse a
  // running helper as StartupRecovery does.
  EXPECT_EQ(errorOf(KernelCapture::removeCapture(*tools, remembered)), "");
  EXPECT_EQ(leftovers(), "");
  // removeCapture changes the caller's journal in place, so a later call with it is back at the
  // case of nothing to do.
  EXPECT_EQ(remembered, captureJournal{}) << "cleared once removal is confirmed";
}

TEST(CleanupRulesTest, RemovesTheJournalTableOfThisVeryProcess) {
  auto tools = trustedCaptureTools(kUid);
  ASSERT_TRUE(tools.ok());
  installInterruptedStart(journalFor(::getpid(), startTimeOf(::getpid())));
  auto found = KernelCapture::readJournal(*tools);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->PID, ::getpid());
  // An empty journal in memory, the reverse of the test above: the mark and table number must now
  // come from the journal table in the kernel.
  captureJournal none;
  EXPECT_EQ(errorOf(KernelCapture::removeCapture(*tools, none)), "");
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace velnor::test
