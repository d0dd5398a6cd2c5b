// Lifetime of one installed capture: the cancellation context every task of
// the capture watches, and the netfilter queue together with its receive
// task. Both end their tasks when destroyed, so an engine that goes away
// never leaves a task running on its fields.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apptraffic/base/result.h"

namespace velnor {

class netfilterQueue;

class CaptureContext {
 public:
  CaptureContext() = default;
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;
  ~CaptureContext();

  // Cancels once; later calls do nothing. Wakes every waiter.
  void cancel();
  bool cancelled() const;
  // Waits up to `limit`; true when the context is (or becomes) cancelled.
  bool waitFor(std::chrono::milliseconds limit);

  // Runs `task` on a thread of its own; it is expected to return once the
  // context is cancelled.
  void start(std::function<void()> task);
  // Waits for every started task (a task that calls this skips itself).
  void join();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::vector<std::thread> tasks_;
};

// The queue of an installed capture and the task that receives from it.
class CaptureQueue {
 public:
  explicit CaptureQueue(std::unique_ptr<netfilterQueue> queue);
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;
  ~CaptureQueue();  // close()

  netfilterQueue& queue() { return *queue_; }
  // Marks the queue started and runs its receive loop on its own thread.
  void start(std::function<void()> receive);
  // Closes the queue and waits until the receive task has ended.
  void close();

 private:
  std::unique_ptr<netfilterQueue> queue_;
  std::thread receiver_;
};

}  // namespace velnor
