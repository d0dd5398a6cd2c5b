#include "apptraffic/decision/flow_eviction.h"

#include <algorithm>
#include <utility>

namespace velnor {

std::vector<FlowKey> leastRecentlyUsedBypassing(
    const std::unordered_map<FlowKey, std::shared_ptr<flowDecision>, FlowKeyHash>& flows, size_t count) {
  using candidate = std::pair<std::chrono::steady_clock::time_point, const FlowKey*>;
  std::vector<candidate> candidates;
  for (const auto& [key, decision] : flows) {
    if (decision && decision->bypassing() && !decision->tcp) candidates.emplace_back(decision->last, &key);
  }
  count = std::min(count, candidates.size());
  auto byAge = [](const candidate& a, const candidate& b) { return a.first < b.first; };
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                    byAge);
  std::vector<FlowKey> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back(*candidates[i].second);
  return keys;
}

}  // namespace velnor
