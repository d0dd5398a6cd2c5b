// Entry point of the privileged test binaries: every test process runs in
// private network and mount namespaces with its own /run, so tests never touch
// the machine's network, firewall or /run and can run in parallel.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "SKIPPED: this test needs root (it runs in private namespaces)\n");
      return 77;
    }
    velnor::test::enterSandbox();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
