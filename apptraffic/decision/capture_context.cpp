#include "apptraffic/decision/capture_context.h"

#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "apptraffic/decision/owner_bpf_linux.h"

namespace velnor {

// One lane: an io_context and the thread that runs it until the capture's
// stop source is triggered. Members go in reverse order: the thread has
// ended before the io_context (and the coroutines suspended on it) goes,
// and those coroutines before the queue they answer.
struct CaptureContext::Worker {
  std::unique_ptr<netfilterQueue> queue;  // the packets lane only
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::thread thread;
};

namespace {

// A timed task: waits for each step's time on a timer of the lane. The
// stop source stops the lane, so a cancelled task never wakes again.
asio::awaitable<void> ticking(std::weak_ptr<CaptureContext> owner, CaptureContext::Clock::time_point next,
                              CaptureContext::Step step) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(next);
    auto [waited] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::shared_ptr<CaptureContext> context = owner.lock();
    if (waited || !context || context->cancelled()) co_return;
    std::optional<CaptureContext::Clock::time_point> later = step(context, next);
    if (!later) co_return;
    next = *later;
  }
}

}  // namespace

CaptureContext::~CaptureContext() { close(); }

void CaptureContext::cancel() {
  {
    // Under the waiters' mutex, so that none of them misses the change.
    MutexLock lock(mu_);
    stop_.request_stop();
  }
  changed_.notify_all();
}

bool CaptureContext::cancelled() const { return stop_.stop_requested(); }

bool CaptureContext::waitFor(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return changed_.wait_for(lock, stop_.get_token(), limit, [] { return false; }) || stop_.stop_requested();
}

std::shared_ptr<CaptureContext::Worker> CaptureContext::startWorker(std::function<void()> prepare) {
  auto worker = std::make_shared<Worker>();
  // Runs at once when the stop was already requested: the lane then ends
  // before running anything.
  worker->onStop.emplace(stop_.get_token(), std::function<void()>([io = &worker->io] { io->stop(); }));
  // The thread holds its lane, so a lane closed from its own thread (which
  // cannot wait for itself) stays until the thread is done with it.
  worker->thread = std::thread([worker, prepare = std::move(prepare)] {
    if (prepare) prepare();
    worker->io.run();
  });
  return worker;
}

void CaptureContext::finish(std::shared_ptr<Worker> worker) {
  if (!worker) return;
  worker->io.stop();
  if (worker->thread.get_id() == std::this_thread::get_id()) {
    // A step that ends its own capture is already on its way out.
    worker->thread.detach();
  } else if (worker->thread.joinable()) {
    worker->thread.join();
  }
}

void CaptureContext::schedule(Lane lane, Clock::time_point first, Step step, std::function<void()> prepare) {
  MutexLock lock(mu_);
  if (stop_.stop_requested()) return;
  std::shared_ptr<Worker>& worker = lanes_[static_cast<size_t>(lane)];
  if (!worker) worker = startWorker(std::move(prepare));
  asio::co_spawn(worker->io, ticking(weak_from_this(), first, std::move(step)), asio::detached);
}

void CaptureContext::serveQueue(std::unique_ptr<netfilterQueue> queue, PacketHandler handler,
                                QueueFailure onFailure) {
  MutexLock lock(mu_);
  if (stop_.stop_requested() || packets_) return;  // the queue closes here
  packets_ = startWorker({});
  packets_->queue = std::move(queue);
  asio::co_spawn(packets_->io, packets_->queue->serve(std::move(handler), std::move(onFailure)), asio::detached);
}

netfilterQueue* CaptureContext::queue() {
  MutexLock lock(mu_);
  return packets_ ? packets_->queue.get() : nullptr;
}

void CaptureContext::holdAttribution(std::shared_ptr<const kernelAttribution> attribution) {
  MutexLock lock(mu_);
  if (!stop_.stop_requested()) attribution_ = std::move(attribution);
}

std::shared_ptr<const kernelAttribution> CaptureContext::attribution() const {
  MutexLock lock(mu_);
  return attribution_;
}

void CaptureContext::close(const std::function<void()>& closeRelays) {
  cancel();
  std::shared_ptr<Worker> packets;
  {
    MutexLock lock(mu_);
    packets = std::move(packets_);
  }
  // 1. The queue stops deciding: no verdict leaves from here on, and its
  //    lane ends after the packet in hand.
  if (packets && packets->queue) packets->queue->close();
  finish(std::move(packets));
  // No owner is looked up any more: the attribution programs detach (once a
  // lookup still in hand lets go of them).
  {
    MutexLock lock(mu_);
    attribution_.reset();
  }
  // 2. The relays, whose sessions the packet step no longer hands out.
  if (closeRelays) closeRelays();
  // 3. The timed tasks.
  std::shared_ptr<Worker> lanes[std::extent_v<decltype(lanes_)>];
  {
    MutexLock lock(mu_);
    for (size_t i = 0; i < std::size(lanes_); ++i) lanes[i] = std::move(lanes_[i]);
  }
  for (auto& lane : lanes) finish(std::move(lane));
}

}  // namespace velnor
