/*
 * Re-checks a remembered socket owner through its open /proc directory instead of looking the
 * process up by pid again. Opening takes one of a limited number of process-wide slots and proves
 * the start time; the destructor gives the slot back. Later checks read links through the held
 * directory and fall back to the owner's full check when the descriptor link no longer matches.
 */
#include "apptraffic/decision/owner_recheck_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string_view>

#include "apptraffic/decision/proc_linux.h"

namespace velnor {

namespace {

std::atomic<int> gHeld{0};
constexpr std::string_view kDeleted = " (deleted)";

bool linkIs(int dir, const char* name, std::string_view want, bool executable) {
  std::array<char, 4096 + 16> buffer;
  const ssize_t n = proc_raw::readLinkAt(dir, name, buffer);
  if (n < 0) return false;
  std::string_view text(buffer.data(), static_cast<size_t>(n));
  if (executable && text.ends_with(kDeleted)) text.remove_suffix(kDeleted.size());
  return text == want;
}

}  // namespace

std::shared_ptr<const ownerRecheck> ownerRecheck::open(const socketOwner& owner) {
  const std::string prefix = "/proc/" + std::to_string(owner.pid) + "/";
  if (owner.pid <= 0 || !owner.fdPath.starts_with(prefix + "fd/")) return nullptr;
  // The slot is taken before the compare, so threads opening at once cannot pass the cap together:
  // with 256 held, fetch_add returns 256 and the slot goes straight back.
  if (gHeld.fetch_add(1) >= kMaxHeldOwnerDirectories) {
    gHeld.fetch_sub(1);
    return nullptr;
  }
  // From here the object owns the slot, so the failed returns below release it through the
  // destructor.
  std::shared_ptr<const ownerRecheck> recheck(
      new ownerRecheck(UniqueFd(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                       owner.fdPath.substr(prefix.size())));
  if (!recheck->dir_) return nullptr;
  // The directory must be the owner's process, not a later one with its pid.
  UniqueFd stat(::openat(recheck->dir_.get(), "stat", O_RDONLY | O_CLOEXEC));
  std::array<char, kProcTextSize> buffer;
  std::string_view start;
  if (!stat || !proc_raw::readStartTime(stat.get(), buffer, start) || start != owner.startTime) return nullptr;
  return recheck;
}

ownerRecheck::~ownerRecheck() { gHeld.fetch_sub(1); }

int ownerRecheck::held() { return gHeld.load(); }

bool ownerRecheck::valid(const socketOwner& owner, uint64_t batch) const {
  // Batch 0 stands for no batch and is also the field's start value, so it must not count as
  // confirmed.
  if (batch != 0 && confirmedBatch_.load(std::memory_order_relaxed) == batch) return true;
  bool confirmed;
  if (linkIs(dir_.get(), fdName_.c_str(), owner.link, false)) {
    confirmed = linkIs(dir_.get(), "exe", owner.executable, true);
  } else {
    // Gone, or the socket moved to another descriptor: the full check tells.
    confirmed = owner.valid();
  }
  if (confirmed && batch != 0) confirmedBatch_.store(batch, std::memory_order_relaxed);
  return confirmed;
}

}  // namespace velnor
