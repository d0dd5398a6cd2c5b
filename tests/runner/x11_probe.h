// Looks at a client's windows from outside, the way a window manager would.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor::test::gui {

class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  Window root() const;
  Atom atom(const char* name) const;

  // Top-level windows of process `pid` that have a window type (the
  // toolkit's hidden client-leader window has none).
  std::vector<Window> clientWindows(pid_t pid) const;
  // Waits for exactly one such window.
  Window waitForClientWindow(pid_t pid, int timeoutMs = 20000) const;

  bool viewable(Window window) const;
  std::pair<int, int> size(Window window) const;
  std::optional<std::string> textProperty(Window window, const char* name) const;
  // 32-bit items of a property; empty when it is absent.
  std::vector<long> longProperty(Window window, const char* name) const;

  // Asks the client to close the window, as a window manager's close button does.
  void sendDelete(Window window) const;
  // Saves the window's pixels as PNG; returns the number of distinct colours.
  int screenshot(Window window, const std::string& path) const;

 private:
  Display* display_ = nullptr;
};

// Announces a window manager on the display's root window, the way window
// managers identify themselves to clients (a check window carrying the
// manager's name), and records the activation requests clients send it.
class FakeWindowManager {
 public:
  FakeWindowManager(XConnection& x, const std::string& name);
  ~FakeWindowManager();

  // Reads the events that have arrived.
  void pump();
  // Timestamps of the activation requests received so far, in order.
  const std::vector<uint32_t>& activations() const { return activations_; }

 private:
  XConnection& x_;
  Window check_ = 0;
  std::vector<uint32_t> activations_;
};

}  // namespace velnor::test::gui
