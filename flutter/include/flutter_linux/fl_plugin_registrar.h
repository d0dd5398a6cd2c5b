// What a plug-in receives at registration: the messenger to open its channels
// on and the view it serves.
#pragma once

#include <glib-object.h>

#include "fl_binary_messenger.h"

G_BEGIN_DECLS

typedef struct _FlView FlView;

G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL, PLUGIN_REGISTRAR, GObject)

// `view` may be NULL (an engine without a view); the registrar does not keep
// it alive.
FlPluginRegistrar* fl_plugin_registrar_new(FlView* view, FlBinaryMessenger* messenger);

FlBinaryMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* registrar);
// NULL when there is no view or it is gone.
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* registrar);

G_END_DECLS
