// Room in a full decision table: the decisions that may be forgotten without
// harm are those of bypassing flows (no relay session, nothing captured);
// their later packets are only decided again, which costs one owner lookup.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "apptraffic/decision/packet.h"

namespace velnor {

// Up to this many decisions are evicted at once, so that a table kept full
// by one program is scanned once per batch rather than once per new flow.
inline constexpr size_t kFlowEvictionBatch = 512;

// The keys of up to `count` bypassing decisions of `flows`, least recently
// used first.
std::vector<FlowKey> leastRecentlyUsedBypassing(
    const std::unordered_map<FlowKey, std::shared_ptr<flowDecision>, FlowKeyHash>& flows, size_t count);

}  // namespace velnor
