// Flows whose socket or relay session has ended, remembered for a while so
// that their last packets (the program's final ACK, FIN or RST) go where the
// flow went instead of being decided again as new flows: no owner lookup
// (which would fail or find nobody) and no diagnostic entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>

#include "apptraffic/decision/packet.h"

namespace velnor {

// Where an ended flow's packets went.
enum class endedRoute {
  capture,  // to the relay (capture mark), which answers or drops them
  direct,   // out unchanged
  drop,
};

// Long enough for the kernel's TIME_WAIT (60 s) and a peer's retransmitted FIN.
inline constexpr std::chrono::seconds kEndedFlowLifetime{60};
inline constexpr size_t kMaxEndedFlows = 8192;

// A bounded record, oldest first out: an entry lasts `lifetime` after the
// flow ended, until a new connection opens the same tuple, or until
// `capacity` later endings push it out. Pure logic, times are passed in.
class endedFlows {
 public:
  using clock = std::chrono::steady_clock;

  explicit endedFlows(size_t capacity = kMaxEndedFlows, clock::duration lifetime = kEndedFlowLifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  // Records that `key` ended at `now` after going `route`; a record of the
  // same tuple is replaced.
  void ended(const FlowKey& key, endedRoute route, clock::time_point now);
  // Where the ended flow `key` went, while its record lasts.
  std::optional<endedRoute> find(const FlowKey& key, clock::time_point now);
  // The tuple opens again (a new SYN): its record goes.
  void reopened(const FlowKey& key);
  void clear();
  size_t size() const { return index_.size(); }

 private:
  struct entry {
    FlowKey key;
    endedRoute route;
    clock::time_point at;
  };
  void expire(clock::time_point now);

  size_t capacity_;
  clock::duration lifetime_;
  std::list<entry> order_;  // oldest ending first
  std::unordered_map<FlowKey, std::list<entry>::iterator, FlowKeyHash> index_;
};

}  // namespace velnor
