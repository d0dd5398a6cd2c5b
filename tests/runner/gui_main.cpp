// Entry point of the GUI test binaries. Each test process gets its own private
// desktop session (see gui_session.h); with VELNOR_GUI_TESTS_AS_CLIENT the
// tests themselves then run as the session's user, since they run client code
// in-process.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include <gtest/gtest.h>

#include "tests/runner/gui_session.h"
#ifdef VELNOR_GUI_TESTS_WITH_POLKIT
#include "tests/runner/polkit_system.h"
#endif

#ifdef VELNOR_GUI_TESTS_WITH_POLKIT
// Defined by the test binary: brings up the authorisation side of the
// session (system bus, polkitd, rules) as root.
void preparePolkitSystem();
#endif

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "SKIPPED: GUI tests need root to set up their private desktop session\n");
      return 77;
    }
    try {
      velnor::test::gui::startSession();
#ifdef VELNOR_GUI_TESTS_WITH_POLKIT
      preparePolkitSystem();
#endif
#ifdef VELNOR_GUI_TESTS_AS_CLIENT
      velnor::test::gui::becomeSessionUser();
#endif
    } catch (const std::exception& e) {
      std::fprintf(stderr, "GUI session: %s\n", e.what());
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (!listing) {
#ifdef VELNOR_GUI_TESTS_WITH_POLKIT
    velnor::test::gui::stopPolkit();
#endif
    velnor::test::gui::stopSession();
  }
  return status;
}
