// The waiting side of the privileged paths with real child processes: exit
// observation through the main loop, the stop wait with its single abort, and
// work posted to the main loop.
#include "runner/privileged.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/runner/ui_call_support.h"

namespace {

using velnor::test::iterateUntil;

struct WaitOutcome {
  std::optional<int> code;
  std::string error;
  int aborts = 0;
  int cellAtEnd = -2;
};

// Starts `script` under sh on a worker thread, as the bridge's worker starts
// pkexec, and waits for it with WaitForStopExit while this thread runs the
// main loop that delivers the exit.
WaitOutcome waitForScript(const std::string& script, int timeoutMs,
                          std::function<bool(int aborts)> cancelled = [](int) { return false; }) {
  WaitOutcome outcome;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    const gchar* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    g_autoptr(GSubprocess) child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
    auto cell = std::make_shared<std::atomic<int>>(-1);
    app_traffic::ObserveExit(child, cell);
    auto code = app_traffic::WaitForStopExit(
        [&] { return cell->load(); }, [&] { return cancelled(outcome.aborts); },
        [&] {
          ++outcome.aborts;
          g_subprocess_send_signal(child, SIGTERM);
        },
        timeoutMs);
    if (code)
      outcome.code = *code;
    else
      outcome.error = code.error().text();
    outcome.cellAtEnd = cell->load();
    done = true;
  });
  EXPECT_TRUE(iterateUntil([&] { return done.load(); }, 30000));
  worker.join();
  return outcome;
}

TEST(WaitForStopExitTest, AChildThatEndsByItselfGivesItsExitStatus) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 126", 126},
      {"exit 3", 3},
      // Killed rather than exited: the abnormal-end status.
      {"kill -KILL $$", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    WaitOutcome outcome = waitForScript(c.script, 60000);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.aborts, 0);
  }
}

TEST(WaitForStopExitTest, ACancelledWaitTerminatesTheChildAndReportsOnlyOnceItEnded) {
  WaitOutcome outcome = waitForScript("sleep 30", 60000, [](int) { return true; });
  EXPECT_EQ(outcome.error, "service_action_cancelled");
  EXPECT_EQ(outcome.aborts, 1);
  EXPECT_EQ(outcome.cellAtEnd, 127);  // ended by the signal
}

TEST(WaitForStopExitTest, AChildIgnoringTheTerminationIsWaitedForBeforeTheTimeOutIsReported) {
  // The time-out aborts once; a cancellation seen afterwards changes neither
  // the number of aborts nor the reason.
  WaitOutcome outcome =
      waitForScript("trap '' TERM; i=0; while [ $i -lt 20 ]; do sleep 0.05; i=$((i+1)); done; exit 5", 100,
                    [](int aborts) { return aborts > 0; });
  EXPECT_EQ(outcome.error, "管理员停止授权超时");
  EXPECT_EQ(outcome.aborts, 1);
  EXPECT_EQ(outcome.cellAtEnd, 5);  // the child had ended on its own terms
  EXPECT_FALSE(outcome.code.has_value());
}

TEST(MainTest, RunsTheFunctionOnceOnTheMainLoopAndReleasesIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::thread::id ranOn;
  int runs = 0;
  std::thread worker([&, token = std::move(token)]() mutable {
    app_traffic::Main([&, token] {
      ranOn = std::this_thread::get_id();
      ++runs;
    });
    token.reset();
  });
  worker.join();
  EXPECT_FALSE(watch.expired());  // held by the posted function until it ran
  ASSERT_TRUE(iterateUntil([&] { return watch.expired(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
