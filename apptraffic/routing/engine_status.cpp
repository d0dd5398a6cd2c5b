/*
 * Turns the engine's status and its per-flow diagnostics into JSON objects, and builds the status
 * of an engine that has just been created. EngineStatus::toJson calls DiagnosticEntry::toJson for
 * each entry and nests the results under "diagnostics". Both leave out certain optional members
 * while these are empty or zero, so a reader has to take an absent key as the default value. The
 * remaining keys are written even when their value is empty, zero or false.
 */
#include "apptraffic/routing/engine_status.h"

#include "apptraffic/base/build_info.h"

namespace velnor {

Json DiagnosticEntry::toJson() const {
  Json j = Json::object();
  j["event_id"] = eventId;
  j["timestamp_ms"] = timestampMs;
  j["revision"] = revision;
  j["protocol"] = protocol;
  if (!nodeTag.empty()) j["node_tag"] = nodeTag;
  if (!error.empty()) j["error"] = error;
  j["rule_id"] = ruleId;
  j["application"] = application;
  j["action"] = action;
  j["destination"] = destination;
  if (pid != 0) j["pid"] = pid;
  if (sourcePort != 0) j["source_port"] = sourcePort;
  if (!identityFailure.empty()) j["identity_failure"] = identityFailure;
  if (!decisionReason.empty()) j["decision_reason"] = decisionReason;
  if (!sandbox.empty()) j["sandbox"] = sandbox;
  if (!appId.empty()) j["app_id"] = appId;
  return j;
}

Json EngineStatus::toJson() const {
  Json j = Json::object();
  j["capture_released"] = captureReleased;
  j["system_protection_version"] = systemProtectionVersion;
  j["system_protection_ready"] = systemProtectionReady;
  j["system_protection_state"] = systemProtectionState;
  if (!systemProtectionError.empty()) j["system_protection_error"] = systemProtectionError;
  if (!systemProtectionReason.empty()) j["system_protection_reason"] = systemProtectionReason;
  j["system_protection_build"] = systemProtectionBuild;
  j["diagnostics_version"] = diagnosticsVersion;
  j["routing_policy_version"] = routingPolicyVersion;
  j["routing_policy_build"] = routingPolicyBuild;
  j["active"] = active;
  j["ready"] = ready;
  j["paused"] = paused;
  j["revision"] = revision;
  if (!error.empty()) j["error"] = error;
  j["sessions"] = sessions;
  j["dropped_packets"] = dropped;
  j["owner_lookup_failures"] = ownerFailures;
  j["evicted_flows"] = evictedFlows;
  j["dropped_new_flows"] = droppedNewFlows;
  j["passed_new_flows"] = passedNewFlows;
  j["owner_attribution"] = ownerAttribution;
  j["owner_lookups_kernel"] = ownerLookupsKernel;
  j["owner_lookups_proc"] = ownerLookupsProc;
  j["descriptor_shortages"] = descriptorShortages;
  // Entries keep their vector order. With none, the key still holds an empty array, so readers can
  // iterate without testing for it.
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e.toJson());
  j["diagnostics"] = std::move(list);
  j["node_protection_runtime"] = nodeProtectionRuntime;
  j["node_protection_sequence"] = nodeProtectionSequence;
  j["node_protection_endpoints"] = nodeProtectionEndpoints;
  if (!nftRunner.empty()) j["nft_runner"] = nftRunner;
  return j;
}

// Members not set here keep the defaults of EngineStatus: active and ready stay false, the
// counters zero and the owner attribution "proc". captureReleased and paused need setting because
// they default to false, which would report a new engine as holding the capture and running.
EngineStatus idleEngineStatus() {
  EngineStatus s;
  s.captureReleased = true;
  s.systemProtectionVersion = buildInfo().protectionVersion;
  s.systemProtectionState = "inactive";
  s.systemProtectionBuild = kProtectionRecord;
  s.diagnosticsVersion = buildInfo().buildVersion;
  s.routingPolicyVersion = kRoutingPolicyVersion;
  s.routingPolicyBuild = kPolicyRecord;
  s.paused = true;
  return s;
}

}  // namespace velnor
