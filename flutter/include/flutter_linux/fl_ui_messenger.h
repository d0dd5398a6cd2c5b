// The UI's end of the binary messenger: sends messages and method calls to
// the handlers installed on an engine's messenger, as the UI program does.
// Delivery happens from the GTK main loop, never inside the call, and answers
// arrive on the thread-default main context of the caller. A pending message
// keeps the engine alive until it is answered.
#pragma once

#include <gio/gio.h>

#include "fl_engine.h"
#include "fl_method_response.h"
#include "fl_value.h"

G_BEGIN_DECLS

void fl_ui_send_message(FlEngine* engine, const gchar* channel, GBytes* message,
                        GCancellable* cancellable, GAsyncReadyCallback callback,
                        gpointer user_data);
// The answer; NULL without an error when nothing handles the channel or the
// answer was empty.
GBytes* fl_ui_send_message_finish(FlEngine* engine, GAsyncResult* result, GError** error);

// Encodes the call with the standard method codec.
void fl_ui_invoke_method(FlEngine* engine, const gchar* channel, const gchar* method,
                         FlValue* args, GCancellable* cancellable, GAsyncReadyCallback callback,
                         gpointer user_data);
// An empty answer (no handler, or "not implemented") gives a not-implemented
// response.
FlMethodResponse* fl_ui_invoke_method_finish(FlEngine* engine, GAsyncResult* result,
                                             GError** error);

G_END_DECLS
