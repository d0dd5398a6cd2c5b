// What the bridge's two threads share: the queue of requests from the GTK
// main thread (the channel) to the worker, the counters that cancel older
// requests, the event that wakes a worker blocked on the helper, and the
// node-protection record with the capture state it is checked against.
// Each member says which thread writes it; nothing else is shared.
#pragma once

#include <flutter_linux/flutter_linux.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "runner/bridge_methods.h"
#include "runner/outcome.h"
#include "runner/transport.h"

namespace app_traffic {

// A request's claim to go on: the value of its counter when it was queued.
struct Ticket {
  Counter counter = Counter::kGeneration;
  std::uint64_t value = 0;
};

// One queued method call. Made on the main thread, carried out on the worker
// and answered on the main thread again; it moves between them whole. Holds
// one reference to the UI's call, released when the request goes away.
struct Request {
  Request() = default;
  Request(const MethodRow& method, std::string payload, FlMethodCall* call, Ticket ticket,
          std::uint64_t close_epoch);
  Request(Request&& other) noexcept;
  Request& operator=(Request&& other) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  const MethodRow* method = nullptr;
  std::string payload;  // wiped whenever it goes
  FlMethodCall* call = nullptr;
  Ticket ticket;
  std::uint64_t close_epoch = 0;  // set for the stop a close asked for
};

class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // --- Main thread ---
  // Queues a request of `method`: raises the counters the method raises,
  // gives the request its ticket on the new values and queues it, all under
  // the lock, so a worker that notices the cancellation already finds the
  // request that caused it queued; then wakes the worker and, when a counter
  // moved, a waiting exchange.
  void Submit(const MethodRow& method, Request request);
  // Cancels everything and lets the worker drain the queue and end.
  void Close();
  // A checked node-protection update: refused when it is older than the
  // stored record of the same runtime; stored at once (true) while capture
  // is released and nothing is activating, else left to the worker (false).
  Outcome<bool> OfferProtection(const std::string& payload, FlValue* update, std::int64_t sequence);

  // --- Worker ---
  // The next request; none once closing.
  std::optional<Request> Next();
  // What was left queued when the bridge closed.
  std::deque<Request> Drain();
  void SetActivating();
  // After each request: whether capture is released (when the helper's
  // answer said), the end of any activation, and the record's change.
  void Settle(std::optional<bool> released, RecordEffect record, const std::string& payload);
  // A copy of the stored node-protection record ("" when none).
  std::string Protection() const;

  // --- Either thread ---
  Ticket TicketFor(Counter counter) const;
  bool Cancelled(const Ticket& ticket) const;
  const CancelEvent& cancel_event() const { return cancel_; }
  // For tests: the lock the worker takes to settle each request.
  std::mutex& mutex() { return mutex_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the worker waits on it for the queue
  std::deque<Request> queue_;     // under mutex_: the main thread pushes, the worker pops
  bool released_ = false;         // under mutex_: written by the worker
  bool activating_ = false;       // under mutex_: written by the worker
  std::string protection_;        // under mutex_: written by both (the record is one)
  // Written by the main thread only; the worker reads them to notice that
  // its request was superseded or the bridge is closing.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> protection_generation_{0};
  std::atomic<bool> closing_{false};
  // Notified by the main thread after any of the three changed; waited on
  // by the worker only.
  CancelEvent cancel_;
};

}  // namespace app_traffic
