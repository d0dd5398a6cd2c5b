// Starting and stopping the root helper through pkexec, from the bridge's
// worker thread, and handing work to the GTK main loop. The helper, once
// launched, is known to the client only through its control socket; a stop
// through pkexec is waited for to the end. Outcomes carry the text the UI
// shows, or the request's cancellation.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "runner/outcome.h"
#include "runner/transport.h"

namespace app_traffic {

// pkexec's exit status once it has ended, -1 while it runs, 127 when it did
// not end by a normal exit. Shared by the waiting worker and the exit
// callback on the main loop.
using ExitCell = std::shared_ptr<std::atomic<int>>;

// What a launch or privileged stop needs from the bridge's worker state, for
// one request (its generation is bound into the functions).
struct PrivilegedCalls {
  uid_t uid = 0;       // the desktop user the helper serves
  pid_t host_pid = 0;  // the client process the helper is bound to
  // The transport's Connect.
  std::function<Outcome<Connection>()> connect;
  // Sends "status" on the connection, drops the answer and closes it.
  std::function<Outcome<void>(UniqueFd)> status;
  // True once the bridge is closing or the request was superseded.
  std::function<bool()> cancelled;
  // Signalled when `cancelled` may have turned true; waits between polls end
  // early on it. May be null.
  const CancelEvent* cancel_event = nullptr;
  // Whether pkexec and a usable helper exist and the client is no root.
  std::function<bool()> supported;
  // The helper path pkexec must run (staged first when needed).
  std::function<Outcome<std::string>()> stage_helper;
  // Records whether capture may be active.
  std::function<void(bool)> set_active;
};

// "/usr/bin/pkexec" or "/bin/pkexec", whichever the user may execute first;
// empty when neither.
std::string PkexecPath();

// Makes sure a helper answers on the control socket, launching one through
// pkexec when none does.
Outcome<void> Ensure(const PrivilegedCalls& calls);

// Runs the helper's stop mode through pkexec and succeeds once neither the
// socket file nor the recovery marker is left (the caller answers with the
// inactive shape).
Outcome<void> PrivilegedStop(const PrivilegedCalls& calls);

// Arranges for the child's exit status to land in `cell`, from the GTK main
// loop.
void ObserveExit(GSubprocess* child, ExitCell cell);

// Waits for the stop child: gives its exit status, or the cancellation or
// "管理员停止授权超时" once the child has ended after a cancellation or the
// time-out (which call `abort` once). Waits between looks end early when
// `event` (may be null) is signalled.
Outcome<int> WaitForStopExit(const std::function<int()>& read, const std::function<bool()>& cancelled,
                             const std::function<void()>& abort, int timeout_ms,
                             const CancelEvent* event = nullptr);

// Runs `function` once on the GTK main loop, from an idle callback at default
// priority; the function object is destroyed after it ran.
void Main(std::function<void()> function);

}  // namespace app_traffic
