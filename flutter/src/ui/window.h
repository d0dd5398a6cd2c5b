// The client's own small UI: rules, routing and the live view, built from
// GTK widgets inside the view. It reaches the client only through the
// "velnor/app-traffic" and "window_manager" method channels of the engine,
// as a UI supplied separately would.
#pragma once

#include <gtk/gtk.h>

#include "flutter_linux/fl_engine.h"

// The UI's content widget; it owns the UI's state and ends it when it is
// destroyed. `localeDir` holds the translation catalogues.
GtkWidget* velnor_ui_window_new(FlEngine* engine, const char* localeDir);

// Widget names the UI gives its controls, so that assistive technology and
// tests find them: "info-bar", "info-text", "rules", "add-rule", "edit-rule",
// "toggle-rule", "remove-rule", "rule-up", "rule-down", "core-config",
// "fallback", "port", "node-servers", "state", "protection", "activate",
// "pause", "stop", "diagnostics"; in the rule dialog "programs", "pick-program",
// "add-executable", "add-folder", "remove-program", "action", "node-tag",
// "account"; in the picker "search", "catalogue".
