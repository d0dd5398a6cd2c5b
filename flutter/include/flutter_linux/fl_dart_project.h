// The UI program to run: its assets and its entry-point arguments.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)

// Assets are looked up in data/flutter_assets next to the executable.
FlDartProject* fl_dart_project_new(void);

// Copies the NULL-terminated vector; NULL means no arguments.
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv);
// Borrowed, NULL-terminated, never NULL.
gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* project);
const gchar* fl_dart_project_get_assets_path(FlDartProject* project);

G_END_DECLS
