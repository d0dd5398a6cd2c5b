#include "apptraffic/relay/udp_memory.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace velnor {

uint64_t udpMemoryCharge(size_t bytes) {
  if (bytes > udpLargestReservation) return 0;
  return std::bit_ceil(std::max<uint64_t>(bytes, 1)) + 64;
}

uint64_t udpMemoryBudget::used() const {
  MutexLock lock(mu_);
  return used_;
}

std::shared_ptr<udpMemoryScope> udpMemoryScope::create(std::shared_ptr<udpMemoryBudget> budget) {
  return std::shared_ptr<udpMemoryScope>(new udpMemoryScope(std::move(budget)));
}

std::optional<udpMemoryReservation> udpMemoryScope::reserve(size_t bytes) {
  uint64_t charge = udpMemoryCharge(bytes);
  if (charge == 0) return std::nullopt;
  {
    MutexLock lock(budget_->mu_);
    if (used_ + charge > udpScopeLimit || budget_->used_ + charge > udpBudgetLimit) return std::nullopt;
    used_ += charge;
    budget_->used_ += charge;
  }
  return udpMemoryReservation(shared_from_this(), charge);
}

uint64_t udpMemoryScope::used() const {
  MutexLock lock(budget_->mu_);
  return used_;
}

udpMemoryReservation::udpMemoryReservation(udpMemoryReservation&& other) noexcept
    : scope_(std::move(other.scope_)), bytes_(std::exchange(other.bytes_, 0)) {}

udpMemoryReservation& udpMemoryReservation::operator=(udpMemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    scope_ = std::move(other.scope_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void udpMemoryReservation::release() {
  if (!scope_) return;
  {
    MutexLock lock(scope_->budget_->mu_);
    scope_->used_ -= bytes_;
    scope_->budget_->used_ -= bytes_;
  }
  scope_.reset();
}

}  // namespace velnor
