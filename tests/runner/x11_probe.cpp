#include "tests/runner/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <set>
#include <stdexcept>

#include "tests/support/sandbox.h"

namespace velnor::test::gui {

namespace {

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

int shiftOf(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

}  // namespace

XConnection::XConnection(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open display " + display);
  // Windows of a client come and go while they are inspected.
  XSetErrorHandler(ignoreErrors);
}

XConnection::~XConnection() {
  if (display_) XCloseDisplay(display_);
}

Window XConnection::root() const { return DefaultRootWindow(display_); }

Atom XConnection::atom(const char* name) const { return XInternAtom(display_, name, False); }

std::vector<long> XConnection::longProperty(Window window, const char* name) const {
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(display_, window, atom(name), 0, 1 << 20, False, AnyPropertyType, &type, &format,
                         &count, &remaining, &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

std::optional<std::string> XConnection::textProperty(Window window, const char* name) const {
  Atom type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, atom(name), 0, 4096, False, AnyPropertyType, &type, &format, &count,
                         &remaining, &data) != Success ||
      !data || type == None)
    return std::nullopt;
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

std::vector<Window> XConnection::clientWindows(pid_t pid) const {
  Window rootReturn, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (!XQueryTree(display_, root(), &rootReturn, &parent, &children, &count)) return out;
  for (unsigned int n = 0; n < count; ++n) {
    auto owner = longProperty(children[n], "_NET_WM_PID");
    if (owner.size() == 1 && owner[0] == pid && !longProperty(children[n], "_NET_WM_WINDOW_TYPE").empty())
      out.push_back(children[n]);
  }
  if (children) XFree(children);
  return out;
}

Window XConnection::waitForClientWindow(pid_t pid, int timeoutMs) const {
  Window found = 0;
  eventually(
      [&] {
        auto windows = clientWindows(pid);
        if (windows.size() != 1) return false;
        found = windows[0];
        return true;
      },
      timeoutMs);
  return found;
}

bool XConnection::viewable(Window window) const {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

std::pair<int, int> XConnection::size(Window window) const {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
  return {attributes.width, attributes.height};
}

void XConnection::sendDelete(Window window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

int XConnection::screenshot(Window window, const std::string& path) const {
  auto [width, height] = size(window);
  if (width <= 0 || height <= 0) return 0;
  XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return 0;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
  std::set<unsigned long> colours;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      colours.insert(p & (image->red_mask | image->green_mask | image->blue_mask));
      guchar* out = pixels + y * stride + x * 3;
      out[0] = static_cast<guchar>((p & image->red_mask) >> rs);
      out[1] = static_cast<guchar>((p & image->green_mask) >> gs);
      out[2] = static_cast<guchar>((p & image->blue_mask) >> bs);
    }
  }
  XDestroyImage(image);
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? static_cast<int>(colours.size()) : 0;
}

FakeWindowManager::FakeWindowManager(XConnection& x, const std::string& name) : x_(x) {
  Display* d = x.display();
  Window root = x.root();
  check_ = XCreateSimpleWindow(d, root, -100, -100, 1, 1, 0, 0, 0);
  Atom utf8 = x.atom("UTF8_STRING");
  XChangeProperty(d, check_, x.atom("_NET_WM_NAME"), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  XChangeProperty(d, check_, x.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check_), 1);
  XChangeProperty(d, root, x.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check_), 1);
  Atom supported[] = {x.atom("_NET_ACTIVE_WINDOW")};
  XChangeProperty(d, root, x.atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported), 1);
  // Requests to the window manager are client messages sent to the root
  // window; selecting substructure notification receives them.
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
}

FakeWindowManager::~FakeWindowManager() {
  Display* d = x_.display();
  XDeleteProperty(d, x_.root(), x_.atom("_NET_SUPPORTING_WM_CHECK"));
  XDeleteProperty(d, x_.root(), x_.atom("_NET_SUPPORTED"));
  XDestroyWindow(d, check_);
  XSync(d, False);
}

void FakeWindowManager::pump() {
  Display* d = x_.display();
  Atom active = x_.atom("_NET_ACTIVE_WINDOW");
  XSync(d, False);
  while (XPending(d)) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == ClientMessage && event.xclient.message_type == active)
      activations_.push_back(static_cast<uint32_t>(event.xclient.data.l[1]));
  }
}

}  // namespace velnor::test::gui
