// What tests and benchmarks of the packet step put into and look at in an
// engine's flow table, through the table's own locked view.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "apptraffic/decision/flow_table.h"

namespace velnor::test {

inline std::shared_ptr<flowDecision> decisionOf(FlowTable& flows, const FlowKey& key) {
  return flows.withFlows([&](FlowTable::View& view) -> std::shared_ptr<flowDecision> {
    auto it = view.flows.find(key);
    return it == view.flows.end() ? nullptr : it->second;
  });
}
inline size_t flowCount(FlowTable& flows) {
  return flows.withFlows([](FlowTable::View& view) { return view.flows.size(); });
}
inline void remember(FlowTable& flows, const FlowKey& key, std::shared_ptr<flowDecision> decision) {
  flows.withFlows([&](FlowTable::View& view) { view.flows.insert_or_assign(key, std::move(decision)); });
}
inline void attachTcp(FlowTable& flows, const FlowKey& key, std::shared_ptr<relaySession> session) {
  flows.withFlows([&](FlowTable::View& view) { view.flows.at(key)->tcp = std::move(session); });
}
inline void addUdp(FlowTable& flows, const FlowKey& key, std::shared_ptr<udpRelaySession> session) {
  flows.withFlows([&](FlowTable::View& view) { view.udp.insert_or_assign(key, std::move(session)); });
}
inline std::optional<endedRoute> ended(FlowTable& flows, const FlowKey& key) {
  return flows.withFlows(
      [&](FlowTable::View& view) { return view.ended.find(key, std::chrono::steady_clock::now()); });
}
inline size_t udpCount(FlowTable& flows) {
  return flows.withFlows([](FlowTable::View& view) { return view.udp.size(); });
}
// Moves the last report of an unidentified flow `age` into the past.
inline void ageUnknownEvent(FlowTable& flows, const FlowKey& key, std::chrono::seconds age) {
  flows.noteUnknownEvent(key, flows.unknownEventAt(key).value() - age);
}
// Reports of `count` unidentified flows on source ports from `firstPort`,
// made `age` ago.
inline void addUnknownEvents(FlowTable& flows, FlowKey key, uint16_t firstPort, size_t count,
                             std::chrono::seconds age) {
  const auto when = std::chrono::steady_clock::now() - age;
  for (size_t i = 0; i < count; ++i) {
    key.sourcePort = static_cast<uint16_t>(firstPort + i);
    flows.noteUnknownEvent(key, when);
  }
}

}  // namespace velnor::test
