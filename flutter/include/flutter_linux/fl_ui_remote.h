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
// them. Callers running as another Unix user than this process, and callers
// of the same user inside an application sandbox (Flatpak, Snap), get
// org.freedesktop.DBus.Error.AccessDenied.
//
// A host exports the object with fl_ui_remote_export before it owns its bus
// name, so the name never appears without the object; the process's next
// engine then serves it. Otherwise an engine serves the object by itself on
// the D-Bus connection of the process's default GApplication, when there is
// one at the engine's creation.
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

// Exports the object on `connection` before any engine exists, serving only
// the NULL-terminated `channels` (every other channel gets the
// "not_implemented" answer). Calls that pass the caller checks wait until the
// process's next engine is created, and go to it once the main loop runs
// again. One export per process. Returns the registration id, or 0 with
// `error` set.
guint fl_ui_remote_export(GDBusConnection* connection, const gchar* const* channels, GError** error);

// Ends an export; calls still waiting for an engine fail.
void fl_ui_remote_unexport(GDBusConnection* connection, guint id);

G_END_DECLS
