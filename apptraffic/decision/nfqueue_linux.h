// The helper's own client of one netfilter queue (nfnetlink_queue over a raw
// netlink socket): binds the queue, receives the packets the capture table
// queues, asks a handler for each packet's verdict and mark, and answers the
// kernel. The message formats live in nfqueue_wire.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "apptraffic/base/fd.h"
#include "apptraffic/base/mutex.h"
#include "apptraffic/base/result.h"

namespace velnor {

// What the kernel is told about one packet.
struct QueueVerdict {
  uint32_t verdict = 0;  // 1 = NF_ACCEPT, 0 = NF_DROP
  uint32_t mark = 0;     // the packet leaves with exactly this mark
};

// Decides one packet. `packet` starts at the network header and is a view
// into the receive buffer, valid only during the call: copy what you keep.
using PacketHandler =
    std::function<QueueVerdict(std::span<const uint8_t> packet, uint32_t mark, uint32_t uid, bool uidPresent)>;

// Told why the receive loop failed; called from the thread running run().
using QueueFailure = std::function<void(const Error&)>;

inline constexpr std::string_view kTextNetfilterQueueUnavailable = "netfilter queue unavailable";
inline constexpr std::string_view kTextTruncatedNetfilterMessage = "truncated netfilter message";
inline constexpr std::string_view kTextNetfilterVerdictFailed = "netfilter verdict failed";

class netfilterQueue {
 public:
  netfilterQueue(UniqueFd fd, uint16_t number);
  netfilterQueue(const netfilterQueue&) = delete;
  netfilterQueue& operator=(const netfilterQueue&) = delete;
  // Closes (and, once markStarted was called, waits for run() to end).
  // run() goes on using the queue after its handler or failure callback
  // returns, so neither may destroy it.
  ~netfilterQueue();

  uint16_t number() const { return number_; }

  // Packets the kernel could not queue because the receive buffer was full;
  // they passed uncaptured, and the loop goes on receiving. 0 once closed.
  uint64_t overruns();

  // The socket's receive buffer as the kernel reports it (twice what was
  // asked for, for its bookkeeping), or 0 once closed.
  int receiveBufferBytes();

  // The receive loop: answers every queued packet, one at a time and in
  // arrival order, with the handler's verdict and mark; the verdicts of the
  // packets that were waiting together are sent together, after the last of
  // them was decided. Waits for packets on the reactor of the executor it
  // runs on (no receive time-out), so that executor's thread blocks only
  // while the handler does. Ends once the queue is closed (a closing
  // io_context may also just drop it) or fails for good; a malformed
  // datagram is reported through `onFailure` ("truncated netfilter message")
  // and the loop goes on, as it does after a receive-buffer overrun (see
  // overruns()). Run it at most once, and not together with run().
  asio::awaitable<void> serve(PacketHandler handler, QueueFailure onFailure);

  // serve() on an io_context of the calling thread: blocks it until the
  // queue is closed or fails for good. Call it at most once.
  void run(PacketHandler handler, QueueFailure onFailure);

  // Sends one verdict with the mark always attached. Succeeds without
  // sending once the queue is closed.
  Outcome verdict(uint32_t packetId, uint32_t verdict, uint32_t mark);

  // Sends one configuration message around `attributes` and waits (at most
  // the 1 s receive time-out) for its acknowledgement. Before the receive
  // loop only: once it runs, the socket does not block.
  Outcome configure(std::span<const uint8_t> attributes);

  // Announces that a thread is about to call run(); close() then waits for
  // run() to end. Call it before starting that thread, and always start it.
  void markStarted();

  // Idempotent and thread-safe. Stops verdicts at once and wakes the receive
  // loop, which ends after the packet in hand; when run() was announced,
  // returns once it has ended. Called from the handler or the failure
  // callback, it does not wait. The socket is closed only once no receive
  // can still be using its number.
  void close();

 private:
  Outcome sendToKernel(std::span<const uint8_t> message) REQUIRES(mu_);
  // Sends verdict messages back to back in one datagram; true when sent or
  // the queue is closed.
  bool sendVerdicts(std::span<const uint8_t> messages);

  UniqueFd fd_ GUARDED_BY(mu_);
  const uint16_t number_;
  uint32_t sequence_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> closed_{false};
  Mutex mu_;  // serialises verdicts and configuration against close()
  bool started_ GUARDED_BY(mu_) = false;  // run() announced
  asio::io_context* runner_ GUARDED_BY(mu_) = nullptr;  // run()'s own io_context while it runs
  std::atomic<std::thread::id> runThread_{};
  Mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ GUARDED_BY(doneMu_) = false;
};

// The receive batch whose packets the calling thread's handler is deciding:
// every packet of a batch was queued before the batch was read, so a check
// made while a batch is handled is as recent for each of its packets as one
// made for that packet alone. Unique within the process; 0 on threads outside
// a receive loop.
uint64_t queueReceiveBatch();

// Opens a netlink socket, binds queue `number` and configures it: whole
// packets up to 65535 bytes, at most 4096 waiting, fail-open, the sending
// socket's uid and gid, no unsegmented large packets. Errors: "open netfilter
// queue: <system error>" when no socket can be created; afterwards the system
// error, "netfilter configuration: <system error>", "invalid netfilter
// acknowledgement" or "missing netfilter acknowledgement", with nothing left
// open.
Result<std::unique_ptr<netfilterQueue>> openNetfilterQueue(uint16_t number);

}  // namespace velnor
