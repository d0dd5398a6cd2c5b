// Which decisions a full table forgets: bypassing ones only, least recently
// used first.
#include <gtest/gtest.h>

#include <set>

#include "apptraffic/decision/flow_eviction.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;

// The destination port is the only field that varies, so the test can turn a returned key back
// into its table row.
FlowKey udpFlow(uint16_t destinationPort) {
  FlowKey key;
  key.source = *netaddr::Address::parse("198.18.0.2");
  key.destination = *netaddr::Address::parse("192.0.2.10");
  key.sourcePort = 6881;
  key.destinationPort = destinationPort;
  key.protocol = kProtocolUDP;
  return key;
}

// A decision can bypass in two ways, through its route or through its own flag; both must count as
// evictable.
enum class kind { bypassRoute, bypassOwner, captured, blocked, capturedWithSession };

// Does nothing; it exists so that a decision can hold a non-null tcp session.
struct session final : relaySession {
  void close() override {}
};

std::shared_ptr<flowDecision> decisionOf(kind k, std::chrono::seconds lastUse) {
  auto d = std::make_shared<flowDecision>();
  d->last = std::chrono::steady_clock::time_point{} + 1h + lastUse;
  switch (k) {
    case kind::bypassRoute: d->route.bypass = true; break;
    case kind::bypassOwner: d->bypass = true; break;
    // A default decision, with no flag set and no session, is a captured one.
    case kind::captured: break;
    case kind::blocked: d->route.blocked = true; break;
    case kind::capturedWithSession: d->tcp = std::make_shared<session>(); break;
  }
  return d;
}

TEST(FlowEvictionTest, PicksOnlyBypassingDecisionsLeastRecentlyUsedFirst) {
  std::unordered_map<FlowKey, std::shared_ptr<flowDecision>, FlowKeyHash> flows;
  // port: what it is and when it was last used (seconds).
  const struct {
    uint16_t port;
    kind k;
    // The rows that must stay have the oldest uses, 0 to 2 s, so a choice by age alone would
    // return ports 1, 2 and 3 and fail.
    int lastUse;
  } table[] = {
      {1, kind::captured, 0},    {2, kind::blocked, 1},      {3, kind::capturedWithSession, 2},
      {4, kind::bypassRoute, 50}, {5, kind::bypassOwner, 10}, {6, kind::bypassRoute, 30},
      {7, kind::bypassOwner, 40}, {8, kind::bypassRoute, 20},
  };
  for (const auto& row : table) flows.emplace(udpFlow(row.port), decisionOf(row.k, std::chrono::seconds(row.lastUse)));

  struct Case {
    size_t count;
    std::vector<uint16_t> want;
  };
  // By last use the bypassing ports run 5 (10 s), 8 (20 s), 6 (30 s), 7 (40 s), 4 (50 s). A count
  // of 3 takes the first three; a count of 100 gets just the five there are.
  const Case cases[] = {
      {0, {}}, {1, {5}}, {3, {5, 8, 6}}, {5, {5, 8, 6, 7, 4}}, {100, {5, 8, 6, 7, 4}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> got;
    // Keys are collected in the order returned, so the comparison checks the ranking as well as
    // the choice, whatever order the hash map iterates in.
    for (const FlowKey& key : leastRecentlyUsedBypassing(flows, c.count)) got.push_back(key.destinationPort);
    EXPECT_EQ(got, c.want) << "count " << c.count;
  }
}

TEST(FlowEvictionTest, ATableOfFlowsThatMustBeRememberedGivesNothing) {
  std::unordered_map<FlowKey, std::shared_ptr<flowDecision>, FlowKeyHash> flows;
  flows.emplace(udpFlow(1), decisionOf(kind::captured, 0s));
  flows.emplace(udpFlow(2), decisionOf(kind::blocked, 0s));
  flows.emplace(udpFlow(3), decisionOf(kind::capturedWithSession, 0s));
  // Asking for a full batch does not force a victim: a caller must cope with an empty answer and a
  // table that stays as large as it was.
  EXPECT_TRUE(leastRecentlyUsedBypassing(flows, kFlowEvictionBatch).empty());
}

}  // namespace
}  // namespace velnor::test
