#include "apptraffic/decision/ended_flows.h"

namespace velnor {

void endedFlows::ended(const FlowKey& key, endedRoute route, clock::time_point now) {
  if (capacity_ == 0) return;
  expire(now);
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  while (index_.size() >= capacity_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(entry{key, route, now});
  index_.emplace(key, std::prev(order_.end()));
}

std::optional<endedRoute> endedFlows::find(const FlowKey& key, clock::time_point now) {
  expire(now);
  auto it = index_.find(key);
  // An ending recorded out of time order may trail behind a later one.
  if (it == index_.end() || now - it->second->at >= lifetime_) return std::nullopt;
  return it->second->route;
}

void endedFlows::reopened(const FlowKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

void endedFlows::clear() {
  index_.clear();
  order_.clear();
}

// Endings are recorded in time order (all but a few racing ones), so the
// expired ones lead the list.
void endedFlows::expire(clock::time_point now) {
  while (!order_.empty() && now - order_.front().at >= lifetime_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

}  // namespace velnor
