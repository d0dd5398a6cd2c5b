// The app-traffic bridge of the main window: the UI's "velnor/app-traffic"
// method channel, its worker and the window's close gate. The shell creates
// one per main window and destroys it during teardown.
//
// Two parts on two threads. The channel part lives on the GTK main thread:
// it checks each call, raises the counters that cancel older requests and
// queues the call; it answers calls, keeps the close gate and learns what
// capture does from the completions. The worker part (bridge_worker.h) owns
// a detached thread that carries requests out against the helper one at a
// time. They share only the Link (bridge_link.h); a newer request or the
// bridge's end wakes a worker blocked on the helper through its cancel event.
#pragma once

#include <flutter_linux/flutter_linux.h>
#include <gtk/gtk.h>

#include <memory>

#include "runner/bridge_link.h"

namespace app_traffic {

class Channel;

class Bridge {
 public:
  Bridge(FlBinaryMessenger* messenger, GtkWindow* window);
  ~Bridge();

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // For tests, on the main thread: what the two parts share (it lives until
  // the worker has ended), and whether a close waits for its stop.
  std::shared_ptr<Link> link() const;
  bool close_pending() const;

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace app_traffic
