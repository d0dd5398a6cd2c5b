// What tests and benchmarks of the packet step set up and look at inside an
// engine without installing capture in the kernel.
#pragma once

#include <chrono>
#include <memory>

#include "apptraffic/decision/capture_context.h"
#include "apptraffic/capture/engine_linux.h"

namespace velnor {

struct EngineTestAccess {
  // Makes the engine answer as an installed capture with this context,
  // capture mark and protection record would.
  static void install(Engine& e, std::shared_ptr<CaptureContext> context, uint32_t captureMark,
                      std::shared_ptr<const systemProtection> protection = nullptr) {
    e.replaceInstalled([&](installedCapture& record) {
      record.context = std::move(context);
      record.captureMark = captureMark;
    });
    std::lock_guard lock(e.mu_);
    e.protection_.store(std::move(protection));
    e.protectionReady_ = true;
  }
  static void setProtection(Engine& e, std::shared_ptr<const systemProtection> protection) {
    e.protection_.store(std::move(protection));
  }
  // The flows are reached through the engine's public FlowTable.
  static std::shared_ptr<flowDecision> decision(Engine& e, const FlowKey& key) {
    return e.flows().withFlows([&](FlowTable::View& view) -> std::shared_ptr<flowDecision> {
      auto it = view.flows.find(key);
      return it == view.flows.end() ? nullptr : it->second;
    });
  }
  static size_t flowCount(Engine& e) {
    return e.flows().withFlows([](FlowTable::View& view) { return view.flows.size(); });
  }
  static void remember(Engine& e, const FlowKey& key, std::shared_ptr<flowDecision> decision) {
    e.flows().withFlows([&](FlowTable::View& view) { view.flows.insert_or_assign(key, std::move(decision)); });
  }
  static void attachTcp(Engine& e, const FlowKey& key, std::shared_ptr<relaySession> session) {
    e.flows().withFlows([&](FlowTable::View& view) { view.flows.at(key)->tcp = std::move(session); });
  }
  static void addUdp(Engine& e, const FlowKey& key, std::shared_ptr<udpRelaySession> session) {
    e.flows().withFlows([&](FlowTable::View& view) { view.udp.insert_or_assign(key, std::move(session)); });
  }
  static std::optional<endedRoute> ended(Engine& e, const FlowKey& key) {
    return e.flows().withFlows(
        [&](FlowTable::View& view) { return view.ended.find(key, std::chrono::steady_clock::now()); });
  }
  static size_t udpCount(Engine& e) {
    return e.flows().withFlows([](FlowTable::View& view) { return view.udp.size(); });
  }
  // Moves the last report of an unidentified flow `age` into the past.
  static void ageUnknownEvent(Engine& e, const FlowKey& key, std::chrono::seconds age) {
    e.flows().noteUnknownEvent(key, e.flows().unknownEventAt(key).value() - age);
  }
  // Reports of `count` unidentified flows on source ports from `firstPort`,
  // made `age` ago.
  static void addUnknownEvents(Engine& e, FlowKey key, uint16_t firstPort, size_t count, std::chrono::seconds age) {
    const auto when = std::chrono::steady_clock::now() - age;
    for (size_t i = 0; i < count; ++i) {
      key.sourcePort = static_cast<uint16_t>(firstPort + i);
      e.flows().noteUnknownEvent(key, when);
    }
  }
  static size_t unknownEventCount(Engine& e) { return e.flows().unknownEventCount(); }
  static int64_t packetBusy(Engine& e) { return e.packetBusy_.load(); }
  static bool protectionFailed(Engine& e) { return e.protectionFailed_.load(); }
  static std::mutex& operation(Engine& e) { return e.operation_; }
  // Replaces how the engine runs nft; only before its tasks start.
  static void useNft(Engine& e, std::shared_ptr<const NftRunner> runner) { e.tools_.nft = std::move(runner); }
};

}  // namespace velnor
