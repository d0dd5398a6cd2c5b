// Orderly close of the UI engine: the GTK main loop keeps running until the
// engine object is finalised, so the engine never outlives the loop it was
// created on.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

// From an idle callback: runs `teardown(teardown_data)`, then quits
// `application` once `engine` is finalised (at once when `engine` is NULL).
// The application is held until then.
void schedule_flutter_shutdown(GApplication* application, GObject* engine, GDestroyNotify teardown,
                               gpointer teardown_data);

G_END_DECLS
