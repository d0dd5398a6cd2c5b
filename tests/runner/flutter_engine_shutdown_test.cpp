#include "runner/flutter_engine_shutdown.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/runner/log_capture.h"

namespace {

using velnor::test::LogCapture;

constexpr char kStopped[] = "Flutter engine stopped; leaving GTK main loop";

// Runs a non-unique application whose activation calls `onActivate`. The
// application is not held by anything else, so the run ends as soon as
// nothing holds it.
int runApplication(const std::function<void(GApplication*)>& onActivate) {
  g_autoptr(GApplication) app = g_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  auto* callback = new std::function<void(GApplication*)>(onActivate);
  g_signal_connect_data(
      app, "activate",
      G_CALLBACK(+[](GApplication* a, gpointer d) { (*static_cast<std::function<void(GApplication*)>*>(d))(a); }),
      callback, [](gpointer d, GClosure*) { delete static_cast<std::function<void(GApplication*)>*>(d); },
      GConnectFlags(0));
  // A run that never ends fails the test instead of hanging it.
  guint guard = g_timeout_add_seconds(20, [](gpointer a) -> gboolean {
    ADD_FAILURE() << "the application did not quit";
    g_application_quit(G_APPLICATION(a));
    return G_SOURCE_REMOVE;
  }, app);
  char name[] = "shutdown-test";
  char* argv[] = {name, nullptr};
  int status = g_application_run(app, 1, argv);
  g_source_remove(guard);
  return status;
}

struct Teardown {
  int runs = 0;
  std::function<void()> action;
};

void runTeardown(gpointer data) {
  auto* teardown = static_cast<Teardown*>(data);
  ++teardown->runs;
  if (teardown->action) teardown->action();
}

TEST(ScheduleFlutterShutdown, RefusesBadArgumentsWithACriticalAndSchedulesNothing) {
  g_autoptr(GApplication) app = g_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_autoptr(GObject) engine = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // An instance of a registered type that is not a GObject.
  GParamSpec* notAnObject = g_param_spec_int("n", "n", "n", 0, 1, 0, G_PARAM_READWRITE);
  g_param_spec_ref_sink(notAnObject);
  Teardown teardown;
  struct Case {
    GApplication* application;
    GObject* engine;
    GDestroyNotify teardown;
    const char* condition;
  };
  Case cases[] = {
      {nullptr, engine, runTeardown, "G_IS_APPLICATION(application)"},
      {reinterpret_cast<GApplication*>(engine), engine, runTeardown, "G_IS_APPLICATION(application)"},
      {app, reinterpret_cast<GObject*>(notAnObject), runTeardown, "engine == nullptr || G_IS_OBJECT(engine)"},
      {app, nullptr, nullptr, "teardown != nullptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    LogCapture logs;
    schedule_flutter_shutdown(c.application, c.engine, c.teardown, &teardown);
    std::string expected = std::string("void schedule_flutter_shutdown(GApplication *, GObject *, GDestroyNotify, "
                                       "gpointer): assertion '") + c.condition + "' failed";
    EXPECT_EQ(logs.count(G_LOG_LEVEL_CRITICAL, "Velnor", expected), 1);
    EXPECT_FALSE(g_main_context_pending(nullptr));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(teardown.runs, 0);
  g_param_spec_unref(notAnObject);
}

TEST(ScheduleFlutterShutdown, WithoutAnEngineQuitsRightAfterTheTeardown) {
  LogCapture logs;
  Teardown teardown;
  bool stoppedBeforeTeardownEnded = true;
  teardown.action = [&] { stoppedBeforeTeardownEnded = logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped) > 0; };
  // Only the shutdown's own hold keeps this application running until the
  // idle callback has run.
  int status = runApplication([&](GApplication* app) {
    schedule_flutter_shutdown(app, nullptr, runTeardown, &teardown);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(teardown.runs, 1);
  EXPECT_FALSE(stoppedBeforeTeardownEnded);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped), 1);
}

TEST(ScheduleFlutterShutdown, WithAnEngineQuitsOnlyOnceTheEngineIsFinalised) {
  LogCapture logs;
  Teardown teardown;
  GObject* lingering = nullptr;  // a reference to the engine that outlives the teardown
  bool releasedWhileRunning = false;
  int stoppedWhenReleased = -1;
  bool finalised = false;

  teardown.action = [&] {
    // Dropped later, from the main loop, after the shutdown's idle callback
    // has finished.
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    }, new std::function<void()>([&] {
      releasedWhileRunning = true;
      stoppedWhenReleased = logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped);
      g_clear_object(&lingering);
    }), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };

  int status = runApplication([&](GApplication* app) {
    GObject* engine = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(engine, [](gpointer d, GObject*) { *static_cast<bool*>(d) = true; }, &finalised);
    lingering = G_OBJECT(g_object_ref(engine));
    schedule_flutter_shutdown(app, engine, runTeardown, &teardown);
    g_object_unref(engine);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(teardown.runs, 1);
  EXPECT_TRUE(releasedWhileRunning);
  EXPECT_EQ(stoppedWhenReleased, 0);
  EXPECT_TRUE(finalised);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_DEBUG, "Velnor", kStopped), 1);
}

}  // namespace
