// Drives the GTK main loop from tests and makes method calls as the UI does.
#pragma once

#include <flutter_linux/flutter_linux.h>

#include <functional>

namespace velnor::test {

// Iterates the default main context until `done` holds or `timeoutMs` has
// passed; returns `done()`.
inline bool iterateUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  gint64 deadline = g_get_monotonic_time() + gint64{timeoutMs} * 1000;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Calls `method` on `channel` from the UI side and waits for the answer.
inline FlMethodResponse* invokeFromUi(FlEngine* engine, const char* channel, const char* method,
                                      FlValue* args, GError** error = nullptr) {
  struct Outcome {
    bool done = false;
    FlMethodResponse* response = nullptr;
    GError* error = nullptr;
  } outcome;
  fl_ui_invoke_method(
      engine, channel, method, args, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, &o->error);
        o->done = true;
      },
      &outcome);
  iterateUntil([&] { return outcome.done; });
  if (error)
    *error = outcome.error;
  else
    g_clear_error(&outcome.error);
  return outcome.response;
}

}  // namespace velnor::test
