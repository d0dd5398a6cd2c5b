/*
 * Both classes own threads and stop them in their destructors: signal first, then join. Tasks
 * learn of cancellation through a flag guarded by mu_, either by asking or by waking from waitFor.
 */
#include "apptraffic/capture/capture_context.h"

#include "apptraffic/decision/nfqueue_linux.h"

namespace velnor {

CaptureContext::~CaptureContext() {
  cancel();
  join();
}

void CaptureContext::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  changed_.notify_all();
}

bool CaptureContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CaptureContext::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // True means cancelled, false that the limit passed; an earlier cancel returns at once.
  return changed_.wait_for(lock, limit, [this] { return cancelled_; });
}

void CaptureContext::start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.emplace_back(std::move(task));
}

void CaptureContext::join() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    // Joining happens outside the lock because a task may need mu_ to see the cancellation.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (task.get_id() == std::this_thread::get_id()) {
      // A task that ends its own capture cannot wait for itself; it is
      // already on its way out.
      task.detach();
    } else if (task.joinable()) {
      task.join();
    }
  }
}

CaptureQueue::CaptureQueue(std::unique_ptr<netfilterQueue> queue) : queue_(std::move(queue)) {}

CaptureQueue::~CaptureQueue() { close(); }

void CaptureQueue::start(std::function<void()> receive) {
  // Marked before the thread exists, so receive cannot run ahead of it.
  queue_->markStarted();
  receiver_ = std::thread(std::move(receive));
}

void CaptureQueue::close() {
  if (queue_) queue_->close();
  if (receiver_.joinable()) {
    if (receiver_.get_id() == std::this_thread::get_id()) {
      receiver_.detach();
    } else {
      receiver_.join();
    }
  }
}

}  // namespace velnor
