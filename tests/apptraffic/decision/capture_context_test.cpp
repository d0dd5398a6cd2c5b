// The runtime of one capture: timed steps on their own lanes, one stop source
// for all of them, and closing as cancel, then relays, then join.
#include "apptraffic/decision/capture_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureContext::Clock;
using Lane = CaptureContext::Lane;

// Runs `f` on a thread of its own; false when it has not returned in 10 s
// (the thread is then left behind, the test has failed anyway).
template <class F>
bool returnsSoon(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  if (!returned) new auto(std::move(done));  // never waited for
  return returned;
}

TEST(CaptureContextTest, RunsAStepAtEachTimeItAsksForUntilItEnds) {
  auto context = std::make_shared<CaptureContext>();
  std::atomic<int> runs{0};
  std::promise<void> third;
  context->schedule(Lane::sweep, Clock::now(),
                    [&](const std::shared_ptr<CaptureContext>& own, Clock::time_point due) -> std::optional<Clock::time_point> {
                      EXPECT_EQ(own.get(), context.get());
                      if (++runs == 3) {
                        third.set_value();
                        return std::nullopt;
                      }
                      return due + 5ms;
                    });
  ASSERT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 3);  // an ended task is not run again
  context->close();
}

TEST(CaptureContextTest, CancellingEndsWaitsForFarTimersAndNothingRunsAfter) {
  auto context = std::make_shared<CaptureContext>();
  std::atomic<int> runs{0};
  auto count = [&](const std::shared_ptr<CaptureContext>&, Clock::time_point) -> std::optional<Clock::time_point> {
    ++runs;
    return Clock::now() + 1h;
  };
  for (Lane lane : {Lane::sweep, Lane::lease, Lane::discovery}) context->schedule(lane, Clock::now() + 1h, count);
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = context->waitFor(std::chrono::milliseconds(3600000)); });

  EXPECT_TRUE(returnsSoon([&] { context->close(); }));
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(context->cancelled());
  EXPECT_TRUE(context->waitFor(1h));
  // Scheduling on a cancelled capture starts nothing either.
  context->schedule(Lane::sweep, Clock::now(), count);
  context->close();
  EXPECT_EQ(runs.load(), 0);
}

TEST(CaptureContextTest, AStepBlockingItsLaneDoesNotDelayAnotherLane) {
  auto context = std::make_shared<CaptureContext>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  context->schedule(Lane::discovery, Clock::now(),
                    [&](const std::shared_ptr<CaptureContext>&, Clock::time_point) -> std::optional<Clock::time_point> {
                      blocking = true;
                      released.wait_for(10s);
                      return std::nullopt;
                    });
  std::atomic<int> ticks{0};
  std::atomic<bool> blockedMeanwhile{false};
  context->schedule(Lane::lease, Clock::now(),
                    [&](const std::shared_ptr<CaptureContext>&, Clock::time_point due) -> std::optional<Clock::time_point> {
                      if (blocking && ++ticks >= 5) blockedMeanwhile = true;
                      return due + 10ms;
                    });
  const auto limit = Clock::now() + 8s;
  while (!blockedMeanwhile && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  release.set_value();
  EXPECT_TRUE(blockedMeanwhile.load()) << "the lease lane ticked " << ticks << " times";
  context->close();
}

TEST(CaptureContextTest, ClosingCancelsThenClosesTheRelaysThenWaitsForTheTasks) {
  auto context = std::make_shared<CaptureContext>();
  std::promise<void> entered;
  std::atomic<bool> taskEnded{false};
  context->schedule(Lane::lease, Clock::now(),
                    [&](const std::shared_ptr<CaptureContext>& own, Clock::time_point) -> std::optional<Clock::time_point> {
                      entered.set_value();
                      // A step in the middle of blocking work sees the stop
                      // only when it looks; closing waits for it.
                      while (!own->cancelled()) std::this_thread::sleep_for(1ms);
                      std::this_thread::sleep_for(200ms);
                      taskEnded = true;
                      return std::nullopt;
                    });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  bool cancelledAtRelays = false;
  bool taskEndedAtRelays = true;
  int relayCloses = 0;
  context->close([&] {
    ++relayCloses;
    cancelledAtRelays = context->cancelled();
    taskEndedAtRelays = taskEnded.load();
  });
  EXPECT_EQ(relayCloses, 1);
  EXPECT_TRUE(cancelledAtRelays);
  EXPECT_FALSE(taskEndedAtRelays);  // tasks are joined after the relays
  EXPECT_TRUE(taskEnded.load());    // and before close returns
  EXPECT_EQ(context->queue(), nullptr);
}

TEST(CaptureContextTest, AStepThatClosesItsOwnCaptureDoesNotWaitForItself) {
  auto context = std::make_shared<CaptureContext>();
  std::promise<void> closed;
  context->schedule(Lane::sweep, Clock::now(),
                    [&](const std::shared_ptr<CaptureContext>& own, Clock::time_point) -> std::optional<Clock::time_point> {
                      own->close();
                      closed.set_value();
                      return Clock::now();
                    });
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(context->cancelled());
  EXPECT_TRUE(returnsSoon([&] { context->close(); }));
  // The last reference going from the test thread ends the context cleanly.
  context.reset();
}

}  // namespace
}  // namespace velnor
