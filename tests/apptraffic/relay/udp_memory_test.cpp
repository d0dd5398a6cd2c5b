// The datagram byte budget: what a reservation costs, the per-session and
// per-engine limits, and that every reservation gives its bytes back once.
#include "apptraffic/relay/udp_memory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velnor {
namespace {

// Follows bytes from a requested size to a charge, through a session's scope and the budget shared
// by the engine, and back again on release. Most tests compare used() on the scope or budget with
// exact sums, so a leaked or doubly returned charge shows up as a wrong number. Reservations give
// their bytes back when destroyed, so the tests store those that must stay charged. The constant
// is added to payload sizes to get the buffer size that is charged.
constexpr size_t headroom = 22;

// An exact power of two isn't rounded up further: 1024 costs 1024 + 64 = 1088, while 1025 costs
// 2048 + 64 = 2112. Size 0 counts as 1 and costs 65, which leaves a charge of 0 free to mean
// refusal.
TEST(UdpMemoryChargeTest, ChargesTheNextPowerOfTwoPlus64Bytes) {
  struct Case {
    size_t bytes;
    uint64_t charge;
  } cases[] = {
      {0, 65},           {1, 65},          {2, 66},        {3, 68},
      {1000 + headroom, 1088},  // a 1,000-byte payload
      {1024, 1088},      {1025, 2112},     {32768, 32832}, {32769, 65600},
      {65497 + headroom, 65600},  // the largest payload a session queues
      {65535, 65600},
      {65536, 0},  // larger than any datagram buffer: refused
      {1u << 20, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(udpMemoryCharge(c.bytes), c.charge) << c.bytes;
}

TEST(UdpMemoryScopeTest, RefusesMoreThanTheLargestDatagramBuffer) {
  auto scope = udpMemoryScope::create(std::make_shared<udpMemoryBudget>());
  EXPECT_FALSE(scope->reserve(65536).has_value());
  EXPECT_EQ(scope->used(), 0u);
  auto r = scope->reserve(65535);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), 65600u);
}

TEST(UdpMemoryScopeTest, OneSessionHoldsAtMostFifteenLargestDatagrams) {
  auto budget = std::make_shared<udpMemoryBudget>();
  auto scope = udpMemoryScope::create(budget);
  // The loop below ends only because this vector keeps each reservation alive; a dropped one would
  // return its bytes and the scope would never fill.
  std::vector<udpMemoryReservation> held;
  while (auto r = scope->reserve(65497 + headroom)) held.push_back(std::move(*r));
  EXPECT_EQ(held.size(), 15u);
  EXPECT_EQ(scope->used(), 15u * 65600);
  EXPECT_EQ(budget->used(), 15u * 65600);
  // What is left (64,576 bytes) still admits smaller datagrams.
  EXPECT_TRUE(scope->reserve(1000 + headroom).has_value());
  // The small reservation above was a temporary and is already returned, so destroying one large
  // one leaves 64,576 + 65,600 bytes free, enough for another.
  held.pop_back();
  EXPECT_TRUE(scope->reserve(65497 + headroom).has_value());
}

TEST(UdpMemoryScopeTest, ThirtyTwoSmallDatagramsStayFarBelowTheSessionLimit) {
  // The queue (32 datagrams) is the limit for ordinary datagram sizes, not
  // the memory.
  auto scope = udpMemoryScope::create(std::make_shared<udpMemoryBudget>());
  std::vector<udpMemoryReservation> held;
  for (int i = 0; i < 32; ++i) {
    auto r = scope->reserve(1000 + headroom);
    ASSERT_TRUE(r.has_value()) << i;
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(scope->used(), 32u * 1088);
  // 32 * 1088 = 34,816 bytes, against 65,536 for a sixteenth of the limit.
  EXPECT_LT(scope->used(), udpScopeLimit / 16);
}

TEST(UdpMemoryBudgetTest, TheEngineBudgetCapsAllSessionsTogether) {
  auto budget = std::make_shared<udpMemoryBudget>();
  std::vector<std::shared_ptr<udpMemoryScope>> scopes;
  std::vector<udpMemoryReservation> held;
  size_t refusedByBudget = 0;
  for (int s = 0; s < 80; ++s) {
    auto scope = udpMemoryScope::create(budget);
    scopes.push_back(scope);
    // Fifteen is what one scope can hold at this size, so no refusal comes from a scope's own
    // limit. Of 1,200 attempts, 177 must fail on the shared budget.
    for (int i = 0; i < 15; ++i) {
      if (auto r = scope->reserve(65535)) {
        held.push_back(std::move(*r));
      } else {
        ++refusedByBudget;
      }
    }
  }
  // 1,023 reservations of 65,600 bytes fit in 64 MiB, the 1,024th does not.
  EXPECT_EQ(held.size(), 1023u);
  EXPECT_EQ(refusedByBudget, 80u * 15 - 1023);
  // 67,108,800 bytes, which leaves 64 of the 64 MiB: less than the smallest charge of 65.
  EXPECT_EQ(budget->used(), 1023u * 65600);
  EXPECT_LE(budget->used(), udpBudgetLimit);
  // A fresh session is refused although its own scope is empty...
  auto fresh = udpMemoryScope::create(budget);
  EXPECT_FALSE(fresh->reserve(65535).has_value());
  // A refusal by the budget must not leave the charge on the scope, or the session would lose room
  // it never used.
  EXPECT_EQ(fresh->used(), 0u);
  // ...until another session gives bytes back.
  held.front().release();
  EXPECT_TRUE(fresh->reserve(65535).has_value());
}

TEST(UdpMemoryReservationTest, ReleasingTwiceChangesNothing) {
  auto budget = std::make_shared<udpMemoryBudget>();
  auto scope = udpMemoryScope::create(budget);
  // Held throughout at 128 + 64 = 192 bytes, so a second release that subtracted again would cut
  // into this charge and be seen.
  auto keep = scope->reserve(100);
  auto r = scope->reserve(1000);
  ASSERT_TRUE(keep && r);
  EXPECT_EQ(budget->used(), 192u + 1088);
  r->release();
  EXPECT_FALSE(r->held());
  EXPECT_EQ(scope->used(), 192u);
  EXPECT_EQ(budget->used(), 192u);
  r->release();
  EXPECT_EQ(scope->used(), 192u);
  EXPECT_EQ(budget->used(), 192u);
}

TEST(UdpMemoryReservationTest, DestroyingOrOverwritingAReservationReleasesItOnce) {
  auto budget = std::make_shared<udpMemoryBudget>();
  auto scope = udpMemoryScope::create(budget);
  {
    auto r = scope->reserve(5000);
    ASSERT_TRUE(r);
    udpMemoryReservation moved = std::move(*r);
    // The moved-from object must hold nothing; otherwise its destruction at the end of the block
    // would return the bytes a second time.
    EXPECT_FALSE(r->held());
    EXPECT_EQ(budget->used(), 8256u);
    // The right side is reserved before the old charge of 8,256 is returned, so both count for a
    // moment; afterwards only 16 + 64 = 80 remain.
    moved = *scope->reserve(10);  // the first one is returned, the new one held
    EXPECT_EQ(budget->used(), 80u);
  }
  EXPECT_EQ(scope->used(), 0u);
  EXPECT_EQ(budget->used(), 0u);
}

TEST(UdpMemoryReservationTest, OutlivesItsSessionsScopeHandle) {
  auto budget = std::make_shared<udpMemoryBudget>();
  std::optional<udpMemoryReservation> r;
  {
    auto scope = udpMemoryScope::create(budget);
    // Declared outside the block, so it still holds its 2,112 bytes once the scope handle is gone,
    // and the later release must still reach the budget.
    r = scope->reserve(2000);
  }
  EXPECT_EQ(budget->used(), 2112u);
  r->release();
  EXPECT_EQ(budget->used(), 0u);
}

TEST(UdpMemoryBudgetTest, ConcurrentSessionsNeverExceedTheLimitsAndReturnEverything) {
  auto budget = std::make_shared<udpMemoryBudget>();
  std::atomic<uint64_t> overLimit{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto scope = udpMemoryScope::create(budget);
      std::vector<udpMemoryReservation> held;
      for (int i = 0; i < 20000; ++i) {
        // The sizes stay within 0 to 65,535, so a refusal here comes from a limit and not from an
        // oversized request.
        if (auto r = scope->reserve(static_cast<size_t>((i * 7919 + t) % 65536))) held.push_back(std::move(*r));
        // Checked while the other threads are reserving, so even a brief overshoot that is rolled
        // back later can be counted.
        if (scope->used() > udpScopeLimit || budget->used() > udpBudgetLimit) ++overLimit;
        // Erasing from the front moves later reservations over earlier ones, so this exercises
        // release by assignment as well as by destruction.
        if (held.size() > 20) held.erase(held.begin(), held.begin() + 10);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overLimit.load(), 0u);
  // Each thread's vector is destroyed when its function returns, so after the joins nothing may
  // remain charged.
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace velnor
