// The app-traffic bridge of the main window: the UI's "velnor/app-traffic"
// method channel, its worker and the window's close gate. The shell creates
// one per main window and destroys it during teardown.
//
// Two threads share State: the GTK main thread (method calls, "delete-event",
// completions, the close timer) and one detached worker that carries queued
// requests out against the helper one at a time. Results reach the main
// thread only through Main(). Three generation counters let newer requests
// cancel older ones; the worker sees a cancellation within one 50 ms poll.
#pragma once

#include <flutter_linux/flutter_linux.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "runner/applications.h"

namespace app_traffic {

struct ValueUnref {
  void operator()(FlValue* value) const { fl_value_unref(value); }
};
// One owned reference to a value.
using Value = std::unique_ptr<FlValue, ValueUnref>;

// Overwrites a string's bytes with zeros, then empties it. Every copy of
// snapshot text (it carries proxy credentials) goes through here.
void Wipe(std::string& text);

// One queued method call. Holds one reference to the UI's call, released when
// the request goes away (after the answer was sent).
struct Request {
  Request() = default;
  Request(std::string method, std::string payload, FlMethodCall* call, std::uint64_t generation,
          std::uint64_t close_epoch, std::uint64_t protection_generation);
  Request(Request&& other) noexcept;
  Request& operator=(Request&& other) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  std::string method;
  std::string payload;
  FlMethodCall* call = nullptr;
  std::uint64_t generation = 0;
  std::uint64_t close_epoch = 0;
  std::uint64_t protection_generation = 0;
};

class State : public std::enable_shared_from_this<State> {
 public:
  explicit State(GtkWindow* window);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Enqueue(Request request, bool front);
  // The worker loop; returns once closing_ is set and the queue is drained.
  void Run();
  // Raises "service_action_cancelled" when closing or superseded.
  void Check(std::uint64_t generation) const;
  // The transport's Connect (a descriptor, -1 no helper, -2 leftover).
  int Connect() const;
  // One request/response with the helper; connects itself when
  // `descriptor` < 0, and closes the descriptor on every path.
  Value Exchange(const std::string& method, const std::string& payload, std::uint64_t generation,
                 int descriptor);
  Value PrepareCapture(const std::string& snapshot, std::uint64_t generation, int descriptor);
  Value Stop(std::uint64_t generation);
  void Ensure(std::uint64_t generation);
  Value PrivilegedStop(std::uint64_t generation);
  // Hands an outcome to the main thread, which answers the call.
  void Complete(Request request, Value result, const std::string& error);
  // The "delete-event" answer: true keeps the window.
  bool CanClose();

  // Fields, in the order the bridge's design lists them.
  GWeakRef window_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool released_ = false;
  bool activating_ = false;
  std::string protection_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> close_epoch_{0};
  std::atomic<std::uint64_t> protection_generation_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> active_{true};
  bool busy_ = false;
  bool close_pending_ = false;
  bool close_allowed_ = false;
  std::uint64_t allowed_epoch_ = 0;
  guint close_timer_ = 0;
  std::string snapshot_;
  std::string revision_;
  std::string staged_dir_;

 private:
  Value Carry(Request& request);
  bool Cancelled(const std::string& method, std::uint64_t generation) const;
  void ShowCloseRefused();
};

class Bridge {
 public:
  Bridge(FlBinaryMessenger* messenger, GtkWindow* window);
  ~Bridge();

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // For tests: the shared worker state.
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
  FlMethodChannel* channel_ = nullptr;
  gulong delete_handler_ = 0;
};

// Value helpers shared by the bridge.
// The argument `key`: a string argument itself, or the non-empty string
// member `key` of a map; else "应用分流参数不完整".
std::string Argument(FlValue* arguments, const char* key);
// The string member `key` of a map, or "".
std::string Text(FlValue* value, const char* key);
// The boolean member `key`, or false.
bool Boolean(FlValue* value, const char* key);
// JSON text to a map value; "应用分流消息过大" / "应用分流消息格式无效".
Value Decode(const std::string& text);
// A value to JSON text; "应用分流参数无法编码".
std::string Encode(FlValue* value);
// Whether this client can launch the helper at all.
bool Supported();
// The status shapes answered without the helper.
Value Inactive();
Value Stale(bool with_error);
// An application record as the UI receives it.
Value ApplicationValue(const ApplicationRecord& record);

}  // namespace app_traffic
