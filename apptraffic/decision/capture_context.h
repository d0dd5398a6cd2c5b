// The runtime of one installed capture: one stop source that every task of
// the capture watches, and the lanes its work runs on. A lane is an
// io_context with one thread of its own; its work is driven by the reactor
// (the queue socket) and by timers, never by sleeping or polling threads.
//
//   packets    the netfilter queue and the packet step. The packet step
//              blocks on /proc and sock_diag, so nothing else runs here.
//   sweep      the flow sweep (/proc).
//   lease      lease renewal and the heartbeat checks (nft).
//   discovery  protection discovery and set updates (ip, resolvectl, nft);
//              it may block for seconds, which must not delay the lease.
//
// The relays run on their own small set of I/O threads (RelayRuntime).
// Closing a capture is cancel, then join, in one fixed order (close()): the
// queue stops deciding, then the relays close, then the tasks end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "apptraffic/base/mutex.h"
#include "apptraffic/base/result.h"
#include "apptraffic/decision/nfqueue_linux.h"

namespace velnor {

class kernelAttribution;  // owner_bpf_linux.h

class CaptureContext : public std::enable_shared_from_this<CaptureContext> {
 public:
  using Clock = std::chrono::steady_clock;
  // The lanes of the capture's timed tasks.
  enum class Lane { sweep, lease, discovery };
  // One run of a timed task, at its `scheduled` time. Returns when to run
  // next, or nothing to end the task. It may block its lane's thread.
  using Step =
      std::function<std::optional<Clock::time_point>(const std::shared_ptr<CaptureContext>&, Clock::time_point)>;

  CaptureContext() = default;
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;
  ~CaptureContext();  // close()

  // Requests the stop once; later calls do nothing. Wakes every waiter and
  // cancels every timer and queue wait of the capture.
  void cancel();
  bool cancelled() const;
  std::stop_token stopToken() const { return stop_.get_token(); }
  // Waits up to `limit`; true when the context is (or becomes) cancelled.
  bool waitFor(std::chrono::milliseconds limit);

  // Runs `step` on `lane`'s thread at `first`, then at whatever time each
  // step returns, until the context is cancelled. `prepare` runs on the
  // lane's thread before anything else when this call creates the lane
  // (e.g. to set the thread's priority). Nothing runs once cancelled.
  void schedule(Lane lane, Clock::time_point first, Step step, std::function<void()> prepare = {});

  // Takes the queue and answers its packets on the packets lane with
  // `handler` until the context is cancelled or the queue fails for good.
  // Call it at most once.
  void serveQueue(std::unique_ptr<netfilterQueue> queue, PacketHandler handler, QueueFailure onFailure);
  // The queue being served; null before serveQueue and once closed.
  netfilterQueue* queue();

  // The kernel-side owner attribution of this capture, held (and its
  // programs attached) until close(). Null when the kernel refused it; the
  // owner lookup then walks /proc.
  void holdAttribution(std::shared_ptr<const kernelAttribution> attribution);
  std::shared_ptr<const kernelAttribution> attribution() const;

  // Cancels, then: the queue stops deciding (its lane has ended and the
  // queue is closed), then `closeRelays` runs, then every timed task has
  // ended. Idempotent. Run from a lane's own thread, that lane is left to
  // end by itself once its current step returns.
  void close(const std::function<void()>& closeRelays = {});
  // close() without relays: waits for everything the context runs.
  void join() { close(); }

 private:
  struct Worker;
  std::shared_ptr<Worker> startWorker(std::function<void()> prepare);
  static void finish(std::shared_ptr<Worker> worker);

  std::stop_source stop_;
  mutable Mutex mu_;  // guards the workers and the queue
  std::condition_variable_any changed_;
  std::shared_ptr<Worker> packets_ GUARDED_BY(mu_);
  std::shared_ptr<Worker> lanes_[3] GUARDED_BY(mu_);
  std::shared_ptr<const kernelAttribution> attribution_ GUARDED_BY(mu_);
};

}  // namespace velnor
