// A mutex the thread-safety check knows as a lock (libstdc++'s std::mutex
// carries no attributes), and the scoped lock that holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "apptraffic/base/thread_annotations.h"

namespace velnor {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Waits for a notification of `cv` (or a spurious wake-up); the mutex,
  // held by the caller, is given up while waiting and held again after.
  void wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, unless unlocked before.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a lock the caller acquired (e.g. with try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (owns_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    owns_ = false;
  }

 private:
  Mutex& mu_;
  bool owns_ = true;
};

}  // namespace velnor
