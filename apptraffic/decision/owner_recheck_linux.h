// A cheaper exact re-check of a remembered flow owner for the packet step,
// which re-checks bypassing and UDP flows on every packet. The owner's
// /proc/<pid> directory is held open: lookups through a held directory fail
// once its process is gone, even when the pid has been reused, so a re-check
// needs no start-time reads, only the descriptor's link and the executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "apptraffic/base/fd.h"
#include "apptraffic/decision/owner_linux.h"

namespace velnor {

// Held directories are capped so that remembered flows never use up the
// descriptors the relays need; beyond the cap owners are checked in full.
inline constexpr int kMaxHeldOwnerDirectories = 256;

class ownerRecheck {
 public:
  // Opens the owner's /proc/<pid> and confirms through it that it is the
  // owner's process (same start time). Null when that fails or the cap is
  // reached.
  static std::shared_ptr<const ownerRecheck> open(const socketOwner& owner);
  ~ownerRecheck();

  // What owner.valid() answers for the owner this was opened for: the
  // process still holds the socket and runs the same executable. Within one
  // queue receive batch (see queueReceiveBatch) a confirmation holds for the
  // batch's later packets: they were all queued before it was made.
  bool valid(const socketOwner& owner, uint64_t batch = 0) const;

  // Held directories right now (for tests).
  static int held();

 private:
  ownerRecheck(UniqueFd dir, std::string fdName) : dir_(std::move(dir)), fdName_(std::move(fdName)) {}

  UniqueFd dir_;        // /proc/<pid>, O_PATH
  std::string fdName_;  // "fd/<n>" of the socket's descriptor
  mutable std::atomic<uint64_t> confirmedBatch_{0};
};

}  // namespace velnor
