// The UI's end of an engine's messenger, offered on D-Bus so that other
// processes of the same user (tests, scripts, native front ends) can call
// the host's method channels exactly as the UI does.
//
// Interface FL_UI_REMOTE_INTERFACE at FL_UI_REMOTE_OBJECT_PATH:
//   InvokeMethod(s channel, s method, s arguments) -> (s answer)
// `arguments` is the JSON text of the call's argument ("null" for none);
// malformed JSON is refused with org.freedesktop.DBus.Error.InvalidArgs. The
// reply is sent once the channel has answered: the JSON text of an object
// with exactly one member, "result" (the value), "error" (an object with
// "code", "message" and "details") or "not_implemented" (true; also when no
// handler is set on the channel). Values map as the JSON message codec maps
// them. Callers running as another Unix user than this process get
// org.freedesktop.DBus.Error.AccessDenied.
//
// An engine serves this by itself on the D-Bus connection of the process's
// default GApplication, when there is one at the engine's creation.
#pragma once

#include <gio/gio.h>

#include "fl_engine.h"

G_BEGIN_DECLS

#define FL_UI_REMOTE_OBJECT_PATH "/io/velnor/Desktop/UI"
#define FL_UI_REMOTE_INTERFACE "io.velnor.Desktop.UI"

// Serves `engine`'s UI end on `connection`. Returns the registration id (for
// g_dbus_connection_unregister_object), or 0 with `error` set. The
// registration does not keep the engine alive; calls arriving after the
// engine is gone fail.
guint fl_ui_remote_register(FlEngine* engine, GDBusConnection* connection, GError** error);

G_END_DECLS
