// The /proc scan of the owner lookup, run over crafted trees laid out like
// /proc: numbered process directories with a stat line, an exe link and a
// fd directory of links.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apptraffic/decision/owner_linux.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// kSocket must spell this same number, since the scan is given the inode and finds it through the
// link text.
constexpr uint64_t kInode = 4242;
constexpr const char* kSocket = "socket:[4242]";

// Fields 1 to 3 are the pid, the name and the state; the loop writes 18 zeros for fields 4 to 21,
// so the start time lands in field 22, where /proc keeps it.
std::string statLine(const std::string& pid, const std::string& start) {
  std::string line = pid + " (app) S";
  for (int field = 4; field <= 21; ++field) line += " 0";
  return line + " " + start + " 0 0 0\n";
}

// The name need not be a number, which lets a case plant directories the scan must pass over.
struct CraftedProcess {
  std::string name;  // directory name under the root
  std::string exe;   // link text of exe
  std::string stat;  // empty: a stat line for start time 777
  // Descriptor name to link text.
  std::map<std::string, std::string> fds;
};

// A case expects either an owner or an error: with executable set the error text is not looked at,
// and with it empty the scan must fail with that text.
struct ScanCase {
  const char* behaviour;
  std::vector<CraftedProcess> processes;
  bool otherUser = false;
  std::optional<std::string> executable;  // expected owner
  std::string error;                      // expected error otherwise
};

// Owns a temporary tree for as long as the object lives, so it must outlive the scan and any later
// read of the owner's fdPath.
class CraftedProc {
 public:
  explicit CraftedProc(const std::vector<CraftedProcess>& processes) {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "owner-scan-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const auto& p : processes) {
      const fs::path dir = fs::path(root_) / p.name;
      fs::create_directories(dir / "fd");
      writeFile(dir / "stat", p.stat.empty() ? statLine(p.name, "777") : p.stat);
      // The links may point at nothing; creating them needs no target, and the scan has to go by
      // their text.
      fs::create_symlink(p.exe, dir / "exe");
      for (const auto& [fd, link] : p.fds) fs::create_symlink(link, dir / "fd" / fd);
    }
  }
  // remove_all deletes the links themselves and does not follow them, so targets such as /dev/null
  // are left alone.
  ~CraftedProc() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  // A separate void function because ASSERT macros cannot be used in a constructor.
  static void writeFile(const fs::path& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string root_;
};

TEST(OwnerScan, FindsTheOneProcessHoldingTheSocketInACraftedTree) {
  // Inode 42420 begins with the wanted digits, so the whole link text has to match. One program in
  // two processes is a single owner, while two programs are ambiguous. Entries that cannot be used
  // are skipped, so those rows end in the same error as finding no holder.
  const ScanCase cases[] = {
      {"one holder", {{"100", "/usr/bin/browser", "", {{"0", "/dev/null"}, {"7", kSocket}}}}, false,
       "/usr/bin/browser"},
      {"an executable deleted since it started",
       {{"100", "/opt/app/bin/app (deleted)", "", {{"3", kSocket}}}}, false, "/opt/app/bin/app"},
      {"an executable link that is not clean", {{"100", "/usr//bin/../bin/app", "", {{"3", kSocket}}}}, false,
       "/usr/bin/app"},
      {"two processes of one program (a forked child)",
       {{"100", "/usr/bin/app", "", {{"3", kSocket}}}, {"101", "/usr/bin/app", "", {{"5", kSocket}}}}, false,
       "/usr/bin/app"},
      {"a process holding another socket", {{"100", "/usr/bin/app", "", {{"3", "socket:[42420]"}}}}, false,
       std::nullopt, "socket owner exited"},
      {"two programs sharing the socket",
       {{"100", "/usr/bin/app", "", {{"3", kSocket}}}, {"200", "/usr/bin/other", "", {{"3", kSocket}}}}, false,
       std::nullopt, "ambiguous socket ownership"},
      {"entries that are not processes", {{"self", "/usr/bin/app", "", {{"3", kSocket}}},
                                          {"0", "/usr/bin/app", "", {{"3", kSocket}}},
                                          {"12a", "/usr/bin/app", "", {{"3", kSocket}}}},
       false, std::nullopt, "socket owner exited"},
      {"a stat line without a start time", {{"100", "/usr/bin/app", "100 (app) S 1 2\n", {{"3", kSocket}}}}, false,
       std::nullopt, "socket owner exited"},
      {"a relative executable link", {{"100", "usr/bin/app", "", {{"3", kSocket}}}}, false, std::nullopt,
       "socket owner exited"},
      {"another user's processes", {{"100", "/usr/bin/app", "", {{"3", kSocket}}}}, true, std::nullopt,
       "socket owner exited"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    CraftedProc tree(c.processes);
    // The tree belongs to the user running the test, so asking for the next uid makes each process
    // in it somebody else's.
    const uid_t uid = c.otherUser ? ::getuid() + 1 : ::getuid();
    auto owner = scanSocketOwners(kInode, uid, std::chrono::steady_clock::now() + std::chrono::seconds(5), tree.root());
    if (!c.executable) {
      ASSERT_FALSE(owner.ok());
      EXPECT_EQ(owner.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(owner->executable, *c.executable);
    EXPECT_EQ(owner->startTime, "777");
    EXPECT_EQ(owner->link, kSocket);
    // The descriptor is named under the scanned root, where it can be read again.
    const std::string pid = std::to_string(owner->pid);
    EXPECT_TRUE(owner->fdPath.starts_with(tree.root() + "/" + pid + "/fd/")) << owner->fdPath;
    // readlink adds no terminator. The zeroed array supplies it, as the 13 characters of the link
    // leave most of the 64 bytes untouched.
    std::array<char, 64> link{};
    ASSERT_GT(::readlink(owner->fdPath.c_str(), link.data(), link.size()), 0);
    EXPECT_STREQ(link.data(), kSocket);
  }
}

// The deadline is already a second in the past, so the scan must fail although the tree holds a
// match.
TEST(OwnerScan, GivesUpAtTheDeadline) {
  CraftedProc tree({{"100", "/usr/bin/app", "", {{"3", kSocket}}}});
  auto owner = scanSocketOwners(kInode, ::getuid(), std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                tree.root());
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().text(), "socket ownership lookup timed out");
}

// A root that cannot be opened keeps its errno, so it can be told apart from a scan that found
// nobody.
TEST(OwnerScan, AMissingRootFailsWithItsPlatformError) {
  auto owner = scanSocketOwners(kInode, ::getuid(), std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                "/nonexistent-proc-root");
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().code(), ENOENT);
}

}  // namespace
}  // namespace velnor
