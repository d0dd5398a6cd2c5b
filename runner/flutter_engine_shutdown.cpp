#include "runner/flutter_engine_shutdown.h"

#include <utility>

namespace {

// The operation named in precondition warnings.
constexpr char kOperation[] =
    "void schedule_flutter_shutdown(GApplication *, GObject *, GDestroyNotify, gpointer)";

struct ShutdownRecord {
  GApplication* application;  // a reference and one hold
  GObject* engine;            // a reference until the teardown has run
  GDestroyNotify teardown;
  gpointer teardown_data;
};

void engineStopped(ShutdownRecord* record) {
  g_log("Velnor", G_LOG_LEVEL_DEBUG, "Flutter engine stopped; leaving GTK main loop");
  g_application_quit(record->application);
  g_application_release(record->application);
  g_object_unref(record->application);
  g_free(record);
}

void engineFinalised(gpointer data, GObject*) { engineStopped(static_cast<ShutdownRecord*>(data)); }

gboolean runShutdown(gpointer data) {
  auto* record = static_cast<ShutdownRecord*>(data);
  if (record->engine == nullptr) {
    record->teardown(record->teardown_data);
    engineStopped(record);
    return G_SOURCE_REMOVE;
  }
  // The record now belongs to the weak reference: it may be freed by the last
  // unref below, or later by whoever still holds the engine.
  GObject* engine = std::exchange(record->engine, nullptr);
  g_object_weak_ref(engine, engineFinalised, record);
  record->teardown(record->teardown_data);
  g_object_unref(engine);
  return G_SOURCE_REMOVE;
}

}  // namespace

void schedule_flutter_shutdown(GApplication* application, GObject* engine, GDestroyNotify teardown,
                               gpointer teardown_data) {
  if (!G_IS_APPLICATION(application)) {
    g_return_if_fail_warning(G_LOG_DOMAIN, kOperation, "G_IS_APPLICATION(application)");
    return;
  }
  if (engine != nullptr && !G_IS_OBJECT(engine)) {
    g_return_if_fail_warning(G_LOG_DOMAIN, kOperation, "engine == nullptr || G_IS_OBJECT(engine)");
    return;
  }
  if (teardown == nullptr) {
    g_return_if_fail_warning(G_LOG_DOMAIN, kOperation, "teardown != nullptr");
    return;
  }
  auto* record = g_new0(ShutdownRecord, 1);
  record->application = G_APPLICATION(g_object_ref(application));
  record->engine = engine ? G_OBJECT(g_object_ref(engine)) : nullptr;
  record->teardown = teardown;
  record->teardown_data = teardown_data;
  g_application_hold(application);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runShutdown, record, nullptr);
}
