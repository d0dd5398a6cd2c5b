// A relay table at its limit holds thousands of descriptors. Helpers started
// where the hard limit is 4096 (no session manager raised it) ran out at a
// few hundred relayed flows and stopped routing; the limit must be raised to
// what the table needs, and never lowered.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "apptraffic/relay/relay_linux.h"

namespace velnor {
namespace {

struct LimitCase {
  const char* name;
  rlim_t soft, hard;
  bool dropPrivileges;
  rlim_t wantSoft, wantHard;
};

// Runs the raise in a child, whose limits and privileges may be changed
// freely; the child's exit status says whether it saw the expected limits.
int raisedInChild(const LimitCase& c) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit start{c.soft, c.hard};
    if (::setrlimit(RLIMIT_NOFILE, &start) != 0) ::_exit(2);
    // Without root the hard limit cannot be raised (nor with a root that lacks
    // CAP_SYS_RESOURCE).
    if (c.dropPrivileges && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    raiseDescriptorLimit();
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) ::_exit(4);
    ::_exit(now.rlim_cur == c.wantSoft && now.rlim_max == c.wantHard ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether this process may raise a hard limit (root with CAP_SYS_RESOURCE;
// containers often withhold it).
bool mayRaiseHardLimits() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit low{1024, 4096}, high{8192, 8192};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &low) == 0 && ::setrlimit(RLIMIT_NOFILE, &high) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DescriptorLimitTest, RaisesTheLimitToWhatAFullRelayTableNeedsAndNeverLowersIt) {
  if (!mayRaiseHardLimits()) GTEST_SKIP() << "raising a hard limit needs CAP_SYS_RESOURCE";
  const rlim_t need = kDescriptorNeed;
  const LimitCase cases[] = {
      {"hard limit of 4096 raised", 1024, 4096, false, need, need},
      {"soft limit up to a large hard one", 1024, need * 2, false, need * 2, need * 2},
      {"already enough stays", need * 2, need * 2, false, need * 2, need * 2},
  };
  for (const LimitCase& c : cases) EXPECT_EQ(raisedInChild(c), 0) << c.name;
}

TEST(DescriptorLimitTest, WithoutTheRightToRaiseTheHardLimitTheSoftOneStillReachesIt) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // A limit this process may set without privileges.
  const rlim_t hard = std::min<rlim_t>(now.rlim_max, 4096);
  EXPECT_EQ(raisedInChild({"unprivileged", hard / 4, hard, ::geteuid() == 0, hard, hard}), 0);
}

}  // namespace
}  // namespace velnor
