// The bridge's worker: one detached thread that carries queued requests out
// against the helper one at a time and hands each outcome back to the main
// thread. All of its fields belong to that thread; it reaches the main
// thread's side only through the Link and the completions it posts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runner/bridge_link.h"
#include "runner/bridge_methods.h"
#include "runner/bridge_values.h"
#include "runner/outcome.h"
#include "runner/privileged.h"
#include "runner/transport.h"

namespace app_traffic {

// One finished request as the main thread receives it.
struct Completion {
  Request request;
  Outcome<Value> result = Cancelled();
  // What the worker last learned about capture while carrying the request
  // out (the helper's answers, a launch, a confirmed stop); none: nothing.
  std::optional<bool> active;
};

class Worker {
 public:
  // `complete` is called on the worker thread and must hand the completion
  // over to the main thread.
  Worker(std::shared_ptr<Link> link, std::function<void(Completion)> complete);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The loop; returns once the bridge closed, after answering what was left
  // queued as cancelled.
  void Run();

  // The steps of the method table, one per method (or kind of methods).
  Outcome<Value> CarryStatus(Request& request);
  Outcome<Value> CarryApplications(Request& request);
  Outcome<Value> CarryResolve(Request& request);
  Outcome<Value> CarryPrepare(Request& request);
  Outcome<Value> CarryActivate(Request& request);
  Outcome<Value> CarryPause(Request& request);
  Outcome<Value> CarryStop(Request& request);
  Outcome<Value> CarryProtection(Request& request);

 private:
  // One request/response with the helper over `fd`, or over a connection
  // of its own when `fd` is not set; the descriptor is closed on every path.
  Outcome<Value> Exchange(const MethodRow& method, const std::string& payload, const Ticket& ticket, UniqueFd fd);
  // The capabilities check and "prepare" with the node-protection record
  // folded in.
  Outcome<Value> PrepareCapture(const std::string& snapshot, const Ticket& ticket, UniqueFd fd);
  Outcome<Value> Stop(const Ticket& ticket);
  Outcome<Value> PrivilegedStop(const Ticket& ticket);
  PrivilegedCalls CallsFor(const Ticket& ticket);

  // Worker thread only, every one of them (the Link guards its own).
  const std::shared_ptr<Link> link_;
  const std::function<void(Completion)> complete_;
  // The last prepared snapshot (it carries credentials) and its revision;
  // activate and resume send them.
  std::string snapshot_;
  std::string revision_;
  // The private copy of the helper pkexec runs, when one was staged.
  std::string staged_dir_;
  // What the current request learned about capture.
  std::optional<bool> active_;
};

}  // namespace app_traffic
