// The UI engine: runs the UI program of a project and owns the binary
// messenger the platform side talks to it through.
#pragma once

#include <glib-object.h>

#include "fl_binary_messenger.h"
#include "fl_dart_project.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(FlEngine, fl_engine, FL, ENGINE, GObject)

// An engine without a view; its UI does not run.
FlEngine* fl_engine_new(FlDartProject* project);

// Borrowed; lives as long as the engine.
FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine);
FlDartProject* fl_engine_get_project(FlEngine* engine);

G_END_DECLS
