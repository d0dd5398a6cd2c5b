/*
 * Hands requests to the worker through a queue under one mutex and tells it when a request has
 * been overtaken. Submit stamps each request with the current value of a counter, and Cancelled
 * compares that stamp with the counter later. The same mutex guards the stored protection text and
 * the released and activating flags, which Settle updates and OfferProtection consults.
 */
#include "runner/bridge_link.h"

#include <utility>

namespace app_traffic {

// --- Request -----------------------------------------------------------------

Request::Request(const MethodRow& method_, std::string payload_, FlMethodCall* call_, Ticket ticket_,
                 std::uint64_t close_epoch_)
    : method(&method_),
      payload(std::move(payload_)),
      call(call_ != nullptr ? FL_METHOD_CALL(g_object_ref(call_)) : nullptr),
      ticket(ticket_),
      close_epoch(close_epoch_) {}

// Leaves the source without a call, so the one reference is dropped once.
Request::Request(Request&& other) noexcept
    : method(other.method),
      payload(std::move(other.payload)),
      call(std::exchange(other.call, nullptr)),
      ticket(other.ticket),
      close_epoch(other.close_epoch) {}

Request& Request::operator=(Request&& other) noexcept {
  // A self-move would otherwise wipe the payload and release the call it is meant to keep.
  if (this != &other) {
    Wipe(payload);
    if (call != nullptr) g_object_unref(call);
    method = other.method;
    payload = std::move(other.payload);
    call = std::exchange(other.call, nullptr);
    ticket = other.ticket;
    close_epoch = other.close_epoch;
  }
  return *this;
}

Request::~Request() {
  Wipe(payload);
  if (call != nullptr) g_object_unref(call);
}

// --- Link --------------------------------------------------------------------

Ticket Link::TicketFor(Counter counter) const {
  return {counter, counter == Counter::kProtection ? protection_generation_.load() : generation_.load()};
}

bool Link::Cancelled(const Ticket& ticket) const {
  if (closing_) return true;
  // Read without the mutex. A ticket of 4 is stale as soon as its counter reaches 5.
  return TicketFor(ticket.counter).value != ticket.value;
}

void Link::Submit(const MethodRow& method, Request request) {
  {
    std::lock_guard lock(mutex_);
    // Raised before the ticket is taken: going from 4 to 5 cancels older tickets of this counter,
    // while a new request on it carries 5 and stays valid.
    if (method.supersedes) ++generation_;
    if (method.ends_protection) ++protection_generation_;
    request.ticket = TicketFor(method.counter);
    // Of two requests that jump the queue, the later one runs first.
    if (method.jumps_queue)
      queue_.push_front(std::move(request));
    else
      queue_.push_back(std::move(request));
  }
  wake_.notify_one();
  if (method.supersedes || method.ends_protection) cancel_.Notify();
}

void Link::Close() {
  {
    // Under the mutex, so the worker cannot miss the wake-up between its
    // check and its wait.
    std::lock_guard lock(mutex_);
    closing_ = true;
    ++generation_;
    ++protection_generation_;
  }
  wake_.notify_all();
  cancel_.Notify();
}

Outcome<bool> Link::OfferProtection(const std::string& payload, FlValue* update, std::int64_t sequence) {
  std::lock_guard lock(mutex_);
  if (!protection_.empty()) {
    auto previous = Decode(protection_);
    if (!previous) return previous.error();
    if (Text(previous->get(), "runtime_id") == Text(update, "runtime_id")) {
      std::int64_t previous_sequence = 0;
      Integer(previous->get(), "sequence", previous_sequence);
      // For the same runtime_id the revision must match and the sequence may not fall: after 7,
      // another 7 passes and 6 is refused. A different runtime_id is not compared.
      if (Text(previous->get(), "revision") != Text(update, "revision") || sequence < previous_sequence)
        return Failed("节点保护更新已过期");
    }
  }
  // Decided under the same lock as the store, so Settle or SetActivating cannot change the flags
  // in between. False means nothing was stored.
  if (released_ && !activating_) {
    protection_ = payload;
    return true;
  }
  return false;
}

std::optional<Request> Link::Next() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return closing_.load() || !queue_.empty(); });
  // Closing wins over waiting requests; they stay queued for Drain.
  if (closing_) return std::nullopt;
  Request request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

std::deque<Request> Link::Drain() {
  std::deque<Request> drained;
  std::lock_guard lock(mutex_);
  drained.swap(queue_);
  return drained;
}

void Link::SetActivating() {
  std::lock_guard lock(mutex_);
  activating_ = true;
}

void Link::Settle(std::optional<bool> released, RecordEffect record, const std::string& payload) {
  std::lock_guard lock(mutex_);
  activating_ = false;
  // With no known outcome, the released flag and the stored text stay as they were, whatever
  // `record` says.
  if (!released) return;
  released_ = *released;
  if (record == RecordEffect::kClear) protection_.clear();
  if (record == RecordEffect::kStore) protection_ = payload;
}

std::string Link::Protection() const {
  std::lock_guard lock(mutex_);
  return protection_;
}

}  // namespace app_traffic
