// Byte budget for datagrams that wait in UDP sessions. Each session charges
// its queued datagrams to its own scope (at most 1 MiB) and, through it, to
// the engine's budget (at most 64 MiB), so no application can make the
// helper hold more than that however many sessions and datagrams it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "apptraffic/base/mutex.h"

namespace velnor {

inline constexpr uint64_t udpScopeLimit = 1u << 20;     // bytes per session
inline constexpr uint64_t udpBudgetLimit = 64u << 20;   // bytes per engine
inline constexpr size_t udpLargestReservation = 65535;  // largest datagram buffer

// What a reservation of `bytes` costs: the next power of two at or above it
// (1 for 0 and 1) plus 64 bytes, which covers the allocator's rounding and
// bookkeeping. 0 when `bytes` is larger than any datagram buffer.
uint64_t udpMemoryCharge(size_t bytes);

class udpMemoryScope;

// The engine's budget; both counters (its own and every scope's) are guarded
// by its mutex.
class udpMemoryBudget {
 public:
  udpMemoryBudget() = default;
  udpMemoryBudget(const udpMemoryBudget&) = delete;
  udpMemoryBudget& operator=(const udpMemoryBudget&) = delete;

  uint64_t used() const;

 private:
  friend class udpMemoryScope;
  friend class udpMemoryReservation;
  mutable Mutex mu_;
  uint64_t used_ GUARDED_BY(mu_) = 0;
};

// Bytes charged to a scope until released. Move-only; released at the latest
// when destroyed, so a datagram that is dropped on any path gives its bytes
// back.
class udpMemoryReservation {
 public:
  udpMemoryReservation() = default;
  udpMemoryReservation(udpMemoryReservation&& other) noexcept;
  udpMemoryReservation& operator=(udpMemoryReservation&& other) noexcept;
  udpMemoryReservation(const udpMemoryReservation&) = delete;
  udpMemoryReservation& operator=(const udpMemoryReservation&) = delete;
  ~udpMemoryReservation() { release(); }

  // Returns the bytes to the scope and the budget; later calls do nothing.
  void release();
  uint64_t bytes() const { return bytes_; }
  bool held() const { return scope_ != nullptr; }

 private:
  friend class udpMemoryScope;
  udpMemoryReservation(std::shared_ptr<udpMemoryScope> scope, uint64_t bytes)
      : scope_(std::move(scope)), bytes_(bytes) {}

  std::shared_ptr<udpMemoryScope> scope_;
  uint64_t bytes_ = 0;
};

// One session's share of the budget. Reservations keep their scope (and the
// scope its budget) alive until they are released.
class udpMemoryScope : public std::enable_shared_from_this<udpMemoryScope> {
 public:
  static std::shared_ptr<udpMemoryScope> create(std::shared_ptr<udpMemoryBudget> budget);
  udpMemoryScope(const udpMemoryScope&) = delete;
  udpMemoryScope& operator=(const udpMemoryScope&) = delete;

  // Charges udpMemoryCharge(bytes) to this scope and the budget when both
  // stay within their limits; none otherwise (and for more than 65,535).
  std::optional<udpMemoryReservation> reserve(size_t bytes);
  uint64_t used() const;
  const std::shared_ptr<udpMemoryBudget>& budget() const { return budget_; }

 private:
  friend class udpMemoryReservation;
  explicit udpMemoryScope(std::shared_ptr<udpMemoryBudget> budget) : budget_(std::move(budget)) {}

  std::shared_ptr<udpMemoryBudget> budget_;
  uint64_t used_ GUARDED_BY(budget_->mu_) = 0;
};

}  // namespace velnor
