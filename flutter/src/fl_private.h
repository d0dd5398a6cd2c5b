// Pieces of the UI engine shared between its units and not offered to hosts.
#pragma once

#include "flutter_linux/flutter_linux.h"

G_BEGIN_DECLS

// The engine's own messenger.
G_DECLARE_FINAL_TYPE(FlBinaryMessengerImpl, fl_binary_messenger_impl, FL, BINARY_MESSENGER_IMPL,
                     GObject)

FlBinaryMessengerImpl* fl_binary_messenger_impl_new(void);

// Hands a message from the UI to the handler installed for `channel`. Takes
// over `task`, which is returned the answer (GBytes*, NULL for an empty one)
// or an error once the messenger is shut down.
void fl_binary_messenger_impl_deliver(FlBinaryMessengerImpl* messenger, const gchar* channel,
                                      GBytes* message, GTask* task);

FlMethodCall* fl_method_call_new(const gchar* name, FlValue* args, FlMethodChannel* channel,
                                 FlBinaryMessengerResponseHandle* response_handle);

gboolean fl_method_channel_respond(FlMethodChannel* channel,
                                   FlBinaryMessengerResponseHandle* response_handle,
                                   FlMethodResponse* response, GError** error);

// The UI program the engine runs inside a view: draws the view's content and
// asks the window manager plug-in to show the window unless the entry-point
// arguments ask to start hidden. Returns the content widget.
GtkWidget* fl_ui_program_start(FlView* view, FlEngine* engine);

// Hands a new engine the object exported with fl_ui_remote_export, if one
// waits for an engine. Returns whether it did.
gboolean fl_ui_remote_attach(FlEngine* engine);

G_END_DECLS
