// The app-traffic bridge of the main window: the UI's "velnor/app-traffic"
// method channel, its worker and the window's close gate. The shell creates
// one per main window and destroys it during teardown.
#pragma once

#include <flutter_linux/flutter_linux.h>
#include <gtk/gtk.h>

namespace app_traffic {

class Bridge {
 public:
  Bridge(FlBinaryMessenger* messenger, GtkWindow* window);
  ~Bridge();

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
};

}  // namespace app_traffic
