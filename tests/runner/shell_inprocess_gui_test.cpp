// The shell's own code driven in-process, as the session's user, on the
// private X server: activation, title bar, the close sequence and the
// weak-pointer shim.
#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "runner/my_application.h"
#include "tests/runner/gui_session.h"
#include "tests/runner/log_capture.h"
#include "tests/runner/x11_probe.h"

namespace {

using velnor::test::LogCapture;
using velnor::test::gui::FakeWindowManager;
using velnor::test::gui::session;
using velnor::test::gui::XConnection;

constexpr char kStopped[] = "Flutter engine stopped; leaving GTK main loop";

template <typename F>
void connectFunction(gpointer instance, const char* signal, F function, bool after = false) {
  auto* heap = new F(std::move(function));
  g_signal_connect_data(
      instance, signal, G_CALLBACK(+[](gpointer self, gpointer data) { (*static_cast<F*>(data))(self); }), heap,
      [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, after ? G_CONNECT_AFTER : GConnectFlags(0));
}

template <typename F>
void onIdle(F function, int priority = G_PRIORITY_DEFAULT_IDLE) {
  g_idle_add_full(priority, [](gpointer data) -> gboolean {
    (*static_cast<F*>(data))();
    return G_SOURCE_REMOVE;
  }, new F(std::move(function)), [](gpointer data) { delete static_cast<F*>(data); });
}

// Asks the window to close, as the window manager's close button does.
void requestClose(GtkWindow* window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

FlView* viewOf(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return FL_IS_VIEW(child) ? FL_VIEW(child) : nullptr;
}

// Runs `function` once the app-traffic bridge has answered a status call made
// as the UI makes it. Until its first status the bridge assumes capture may be
// active and holds a close back; after it (no helper here) closes go through.
template <typename F>
void afterBridgeStatus(GtkWindow* window, F function) {
  fl_ui_invoke_method(
      fl_view_get_engine(viewOf(window)), "velnor/app-traffic", "status", nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<F> owned(static_cast<F*>(data));
        g_autoptr(FlMethodResponse) response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, nullptr);
        (*owned)();
      },
      new F(std::move(function)));
}

// Runs the client's application object with `args`; `afterActivate` runs
// once, right after the first activation, with the main window.
int runApplication(const std::vector<std::string>& args, std::function<void(MyApplication*, GtkWindow*)> afterActivate,
                   std::function<void(GtkWindow*)> windowAdded = {}) {
  MyApplication* app = my_application_new();
  connectFunction(app, "activate", [afterActivate, done = false](gpointer self) mutable {
    if (done) return;
    done = true;
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(self));
    ASSERT_NE(windows, nullptr);
    afterActivate(MY_APPLICATION(self), GTK_WINDOW(windows->data));
  }, /*after=*/true);
  if (windowAdded) {
    auto* heap = new std::function<void(GtkWindow*)>(std::move(windowAdded));
    g_signal_connect_data(app, "window-added",
                          G_CALLBACK(+[](GtkApplication*, GtkWindow* w, gpointer d) {
                            (*static_cast<std::function<void(GtkWindow*)>*>(d))(w);
                          }),
                          heap, [](gpointer d, GClosure*) { delete static_cast<std::function<void(GtkWindow*)>*>(d); },
                          GConnectFlags(0));
  }
  guint guard = g_timeout_add_seconds(30, [](gpointer a) -> gboolean {
    ADD_FAILURE() << "the application did not quit";
    g_application_quit(G_APPLICATION(a));
    return G_SOURCE_REMOVE;
  }, app);
  std::vector<std::string> storage = {"velnor-desktop"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app), static_cast<int>(storage.size()), argv.data());
  g_source_remove(guard);
  g_object_unref(app);
  return status;
}

TEST(ShellActivation, LeavesAHiddenWindowHostingTheView) {
  bool checked = false;
  int status = runApplication({"--start-hidden", "--launch-mode=manual"}, [&](MyApplication*, GtkWindow* window) {
    checked = true;
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    FlView* view = viewOf(window);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(gtk_window_get_focus(window), GTK_WIDGET(view));
    gchar** arguments = fl_dart_project_get_dart_entrypoint_arguments(fl_engine_get_project(fl_view_get_engine(view)));
    ASSERT_EQ(g_strv_length(arguments), 2u);
    EXPECT_STREQ(arguments[0], "--start-hidden");
    EXPECT_STREQ(arguments[1], "--launch-mode=manual");
    onIdle([window] { requestClose(window); });
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(status, 0);
}

struct TitleBarCase {
  const char* windowManager;  // nullptr: no window manager at all
  bool headerBar;
};

void PrintTo(const TitleBarCase& c, std::ostream* os) {
  *os << (c.windowManager ? c.windowManager : "no window manager");
}

// Each case runs in its own test process: the toolkit reads the window
// manager's identity once per display connection.
class ShellTitleBar : public ::testing::TestWithParam<TitleBarCase> {};

TEST_P(ShellTitleBar, FollowsTheWindowManager) {
  XConnection x(session().display);
  std::optional<FakeWindowManager> wm;
  if (GetParam().windowManager) wm.emplace(x, GetParam().windowManager);
  bool checked = false;
  runApplication({"--start-hidden"}, [&](MyApplication*, GtkWindow* window) {
    checked = true;
    GtkWidget* titlebar = gtk_window_get_titlebar(window);
    if (GetParam().headerBar) {
      ASSERT_TRUE(GTK_IS_HEADER_BAR(titlebar));
      EXPECT_STREQ(gtk_header_bar_get_title(GTK_HEADER_BAR(titlebar)), "Velnor");
      EXPECT_TRUE(gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(titlebar)));
    } else {
      EXPECT_EQ(titlebar, nullptr);
      EXPECT_STREQ(gtk_window_get_title(window), "Velnor");
    }
    onIdle([window] { requestClose(window); });
  });
  EXPECT_TRUE(checked);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ShellTitleBar,
                         ::testing::Values(TitleBarCase{"GNOME Shell", true}, TitleBarCase{"Fixture WM", false},
                                           TitleBarCase{nullptr, false}),
                         [](const auto& info) {
                           return std::string(info.param.windowManager ? info.param.windowManager : "none") == "GNOME Shell"
                                      ? std::string("GnomeShell")
                                      : std::string(info.param.windowManager ? "OtherManager" : "NoManager");
                         });

TEST(ShellClose, SecondCloseIsConsumedAndOneShutdownRuns) {
  LogCapture logs;
  int destroyed = 0;
  bool aliveAfterBothCloses = false;
  bool shownByActivationWhileClosing = true;
  int status = runApplication({"--start-hidden"}, [&](MyApplication* app, GtkWindow* window) {
    connectFunction(window, "destroy", [&](gpointer) { ++destroyed; });
    afterBridgeStatus(window, [&, app, window] {
      // Both closes arrive before the shutdown's idle callback can run.
      requestClose(window);
      requestClose(window);
      aliveAfterBothCloses = destroyed == 0;
      // A launch while closing must not bring the window back.
      g_application_activate(G_APPLICATION(app));
      shownByActivationWhileClosing = gtk_widget_get_visible(GTK_WIDGET(window));
    });
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(aliveAfterBothCloses);
  EXPECT_FALSE(shownByActivationWhileClosing);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped), 1);
}

TEST(ShellClose, ARefusedCloseLeavesTheWindowAndALaterCloseStillWorks) {
  LogCapture logs;
  bool refusing = true;
  bool stayedAfterRefusal = false;
  int stoppedAfterRefusal = -1;
  int status = runApplication(
      {"--start-hidden"},
      [&](MyApplication*, GtkWindow* window) {
        onIdle([&, window] {
          requestClose(window);
          // Checked once the main loop had every chance to run a shutdown.
          onIdle([&, window] {
            stayedAfterRefusal = gtk_widget_get_realized(GTK_WIDGET(window)) && viewOf(window) != nullptr;
            stoppedAfterRefusal = logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped);
            refusing = false;
            requestClose(window);
          }, G_PRIORITY_LOW);
        });
      },
      // Connected before the shell's handler, as the bridge's close gate is.
      [&](GtkWindow* window) {
        auto* flag = &refusing;
        g_signal_connect(window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean { return *static_cast<bool*>(d); }),
                         flag);
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(stayedAfterRefusal);
  EXPECT_EQ(stoppedAfterRefusal, 0);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped), 1);
}

TEST(ShellClose, TeardownShutsTheMessengerDownAndQuitsOnlyOnceTheEngineIsFinalised) {
  LogCapture logs;
  FlEngine* held = nullptr;
  bool engineFinalised = false;
  bool handlerDropped = false;
  bool releasedWhileRunning = false;
  bool handlerDroppedBeforeRelease = false;
  bool windowGoneBeforeRelease = false;
  int stoppedBeforeRelease = -1;
  int stoppedAtFinalisation = -1;
  struct Probe {
    bool* finalised;
    int* stoppedAtFinalisation;
    LogCapture* logs;
  } probe{&engineFinalised, &stoppedAtFinalisation, &logs};

  int status = runApplication({"--start-hidden"}, [&](MyApplication*, GtkWindow* window) {
    FlEngine* engine = fl_view_get_engine(viewOf(window));
    held = FL_ENGINE(g_object_ref(engine));
    // Registered before the shell's own weak reference, so it sees the state
    // just before the shell reacts.
    g_object_weak_ref(G_OBJECT(engine), [](gpointer d, GObject*) {
      auto* p = static_cast<Probe*>(d);
      *p->finalised = true;
      *p->stoppedAtFinalisation = p->logs->count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped);
    }, &probe);
    fl_binary_messenger_set_message_handler_on_channel(
        fl_engine_get_binary_messenger(engine), "velnor/probe",
        [](FlBinaryMessenger*, const gchar*, GBytes*, FlBinaryMessengerResponseHandle*, gpointer) {},
        &handlerDropped, [](gpointer d) { *static_cast<bool*>(d) = true; });
    connectFunction(window, "destroy", [&](gpointer) {
      // Runs inside the teardown; the engine is released later, from the
      // main loop.
      onIdle([&] {
        releasedWhileRunning = true;
        handlerDroppedBeforeRelease = handlerDropped;
        windowGoneBeforeRelease = true;
        stoppedBeforeRelease = logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped);
        g_clear_object(&held);
      }, G_PRIORITY_LOW);
    });
    onIdle([window] { requestClose(window); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(releasedWhileRunning);
  EXPECT_TRUE(windowGoneBeforeRelease);
  EXPECT_TRUE(handlerDroppedBeforeRelease);
  EXPECT_EQ(stoppedBeforeRelease, 0);
  EXPECT_TRUE(engineFinalised);
  EXPECT_EQ(stoppedAtFinalisation, 0);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped), 1);
}

class WeakPointerShim : public ::testing::Test {
 protected:
  WeakPointerShim() { gtk_init(nullptr, nullptr); }
  FlView* newView() {
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    return FL_VIEW(g_object_ref_sink(fl_view_new(project)));
  }
  static void dispose(gpointer object) {
    if (GTK_IS_WIDGET(object)) gtk_widget_destroy(GTK_WIDGET(object));
    g_object_unref(object);
  }
  // What GLib's object system complained about.
  std::vector<std::string> objectProblems(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& c : logs.problems())
      if (c.rfind("GLib-GObject", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(WeakPointerShim, RoutesTheScrollingManagersCallToTheViewAndPassesOthersThrough) {
  enum Kind { kManager, kView, kPlain };
  struct Case {
    const char* name;
    Kind object;           // the object the removal names
    Kind target;           // the object the weak pointer was added on
    bool glibComplains;    // GLib was handed the call unchanged and found nothing
    bool clearedOnTargetDeath;
  };
  Case cases[] = {
      {"manager naming its view", kManager, kView, false, false},
      {"object naming itself", kPlain, kPlain, false, false},
      {"view naming itself", kView, kView, false, false},
      {"manager naming an object that is not a view", kManager, kPlain, true, true},
      {"object naming a view", kPlain, kView, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlView* host = newView();
    FlScrollingManager* manager = fl_scrolling_manager_new(host);
    FlView* view = newView();
    GObject* plain = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    auto pick = [&](Kind k) -> gpointer { return k == kManager ? gpointer(manager) : k == kView ? gpointer(view) : gpointer(plain); };
    gpointer target = pick(c.target);
    gpointer location = target;
    g_object_add_weak_pointer(G_OBJECT(target), &location);
    {
      LogCapture logs;
      g_object_remove_weak_pointer(G_OBJECT(pick(c.object)), &location);
      EXPECT_EQ(objectProblems(logs).size(), c.glibComplains ? 1u : 0u);
    }
    if (target == view) {
      dispose(view);
      view = nullptr;
    } else {
      dispose(plain);
      plain = nullptr;
    }
    EXPECT_EQ(location == nullptr, c.clearedOnTargetDeath);
    if (view) dispose(view);
    if (plain) dispose(plain);
    g_object_unref(manager);
    dispose(host);
  }
}

TEST_F(WeakPointerShim, PassesARemovalWithoutALocationToGlib) {
  FlView* host = newView();
  FlScrollingManager* manager = fl_scrolling_manager_new(host);
  LogCapture logs;
  g_object_remove_weak_pointer(G_OBJECT(manager), nullptr);
  EXPECT_EQ(objectProblems(logs).size(), 1u);
  g_object_unref(manager);
  dispose(host);
}

TEST_F(WeakPointerShim, ViewsGoAwayWithoutLeavingTheirManagersWeakPointerBehind) {
  LogCapture logs;
  FlView* view = newView();
  FlScrollingManager* manager = fl_scrolling_manager_new(view);
  EXPECT_EQ(fl_scrolling_manager_get_view(manager), view);
  // The engine library's own call, made while the manager is disposed.
  g_object_unref(manager);
  dispose(view);
  EXPECT_TRUE(objectProblems(logs).empty());
}

}  // namespace
