// The record of ended flows: how long an ending is remembered, what pushes it
// out, and that a new connection on the tuple is decided afresh.
#include <gtest/gtest.h>

#include "apptraffic/decision/ended_flows.h"

namespace velnor::test {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The source port is the only field that varies, so in these tests a port number stands for a
// whole flow.
FlowKey tcpFlow(uint16_t sourcePort) {
  FlowKey key;
  key.source = *netaddr::Address::parse("198.18.0.2");
  key.destination = *netaddr::Address::parse("192.0.2.10");
  key.sourcePort = sourcePort;
  key.destinationPort = 443;
  key.protocol = kProtocolTCP;
  return key;
}

TEST(EndedFlowsTest, KeepsWhereEachEndedFlowWentUntilItsLifetimeHasPassed) {
  // Room for 16 against three endings, so only the 60 s lifetime can remove anything here.
  endedFlows record(16, 60s);
  // Times are computed from a fixed point instead of read from the clock, so expiry can be checked
  // to the second without sleeping.
  const auto start = clock::time_point{} + 1h;
  record.ended(tcpFlow(40000), endedRoute::capture, start);
  record.ended(tcpFlow(40001), endedRoute::direct, start + 10s);
  record.ended(tcpFlow(40002), endedRoute::drop, start + 20s);

  struct Case {
    uint16_t port;
    clock::duration at;
    std::optional<endedRoute> want;
  };
  // Each lifetime runs from that flow's own ending, and its last instant is excluded: 40001 ended
  // at 10 s, so it is found at 69 s and gone at 70 s. All rows query the same record in turn.
  const Case cases[] = {
      {40000, 0s, endedRoute::capture},      {40001, 0s, endedRoute::direct},
      {40002, 0s, endedRoute::drop},         {40003, 0s, std::nullopt},
      {40000, 59s, endedRoute::capture},     {40000, 60s, std::nullopt},
      {40001, 69s, endedRoute::direct},      {40002, 79s, endedRoute::drop},
      {40001, 70s, std::nullopt},            {40002, 80s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record.find(tcpFlow(c.port), start + c.at), c.want) << c.port << " after " << c.at.count();
  }
  // Nothing but find() ran since the last ending, so the lookups were enough to clear the expired
  // entries.
  EXPECT_EQ(record.size(), 0u);
}

TEST(EndedFlowsTest, ANewConnectionOnTheTupleForgetsTheEndingAndOthersStay) {
  endedFlows record(16, 60s);
  const auto now = clock::time_point{} + 1h;
  record.ended(tcpFlow(40000), endedRoute::capture, now);
  record.ended(tcpFlow(40001), endedRoute::capture, now);
  record.reopened(tcpFlow(40000));
  record.reopened(tcpFlow(40005));  // never ended: nothing happens
  // Asked at the very instant of the ending, so expiry cannot explain the empty answer; only
  // reopened() can.
  EXPECT_EQ(record.find(tcpFlow(40000), now), std::nullopt);
  EXPECT_EQ(record.find(tcpFlow(40001), now), endedRoute::capture);
  EXPECT_EQ(record.size(), 1u);
}

TEST(EndedFlowsTest, AFullRecordPushesOutTheOldestEndingFirst) {
  endedFlows record(3, 60s);
  const auto now = clock::time_point{} + 1h;
  // Five endings for three places: 40003 pushes out 40000 and 40004 pushes out 40001. All carry
  // the same time, so the order of the calls decides which is oldest.
  for (uint16_t port = 40000; port < 40005; ++port) record.ended(tcpFlow(port), endedRoute::direct, now);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.find(tcpFlow(40000), now), std::nullopt);
  EXPECT_EQ(record.find(tcpFlow(40001), now), std::nullopt);
  for (uint16_t port = 40002; port < 40005; ++port) EXPECT_EQ(record.find(tcpFlow(port), now), endedRoute::direct);
}

TEST(EndedFlowsTest, EndingTheSameTupleAgainReplacesItsRecordAndRestartsItsLifetime) {
  endedFlows record(2, 60s);
  const auto start = clock::time_point{} + 1h;
  record.ended(tcpFlow(40000), endedRoute::capture, start);
  record.ended(tcpFlow(40001), endedRoute::capture, start + 1s);
  record.ended(tcpFlow(40000), endedRoute::drop, start + 30s);
  // The second ending of 40000 took over its entry; an added one would have pushed out 40001
  // already.
  EXPECT_EQ(record.size(), 2u);
  // The renewed tuple is now the newest: the next ending pushes out 40001.
  record.ended(tcpFlow(40002), endedRoute::direct, start + 31s);
  // By lifetime alone 40001 would last until 61 s, so its absence at 31 s is due to the capacity
  // of two.
  EXPECT_EQ(record.find(tcpFlow(40001), start + 31s), std::nullopt);
  // The lifetime now counts from the second ending, 30 s + 60 s = 90 s; counted from the first it
  // would have been over at 60 s.
  EXPECT_EQ(record.find(tcpFlow(40000), start + 89s), endedRoute::drop);
  EXPECT_EQ(record.find(tcpFlow(40000), start + 90s), std::nullopt);
}

TEST(EndedFlowsTest, AnEndingRecordedOutOfTimeOrderStillLastsOnlyItsLifetime) {
  endedFlows record(16, 60s);
  const auto start = clock::time_point{} + 1h;
  record.ended(tcpFlow(40000), endedRoute::capture, start + 5s);
  record.ended(tcpFlow(40001), endedRoute::capture, start);  // a racing, earlier ending
  // 40001 was recorded last but expires first, at 60 s against 65 s for 40000. Expiry that stops
  // at the first live entry in recording order would not reach it, so the lookup must still honour
  // the entry's own time.
  EXPECT_EQ(record.find(tcpFlow(40001), start + 60s), std::nullopt);
  EXPECT_EQ(record.find(tcpFlow(40000), start + 60s), endedRoute::capture);
}

}  // namespace
}  // namespace velnor::test
