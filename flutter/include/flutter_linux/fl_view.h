// The GTK widget that hosts the UI of a project. Creating it starts the UI.
#pragma once

#include <gtk/gtk.h>

#include "fl_dart_project.h"
#include "fl_engine.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkBox)

FlView* fl_view_new(FlDartProject* project);

// Borrowed; the view holds the engine until it is disposed.
FlEngine* fl_view_get_engine(FlView* view);

G_END_DECLS
