// What the relays report to, and ask of, the engine whose capture they serve:
// a failure that must stop routing, packets they dropped, accepts retried
// for want of descriptors, and the engine's relay runtime, UDP memory budget
// and user. Everything about flows they take from the FlowTable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace velnor {

class CaptureContext;
class RelayRuntime;
class udpMemoryBudget;

class RelayEvents {
 public:
  virtual ~RelayEvents() = default;

  // Stops application routing for `reason` unless `context` is not the
  // installed capture's or is cancelled; only the first failure of a
  // capture acts. Never waits for the stop; callers must hold no lock.
  virtual void failProtection(const std::shared_ptr<CaptureContext>& context, std::string_view reason) = 0;
  // Counts packets or datagrams dropped outside the packet step.
  virtual void addDropped(uint64_t count = 1) = 0;
  // Counts accepts that failed for want of descriptors (and were retried).
  virtual void addDescriptorShortage() = 0;

  // The relay runtime of the installed capture; null when none runs.
  virtual std::shared_ptr<RelayRuntime> relayRuntime() const = 0;
  // The byte budget of the datagrams waiting in all UDP sessions.
  virtual const std::shared_ptr<udpMemoryBudget>& udpMemory() const = 0;
  // The desktop user whose capture this is.
  virtual uint32_t uid() const = 0;
};

}  // namespace velnor
