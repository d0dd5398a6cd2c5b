// Registers the UI's plug-ins on a view.
#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

// Registers every plug-in, in a fixed order, each with its own registrar
// released right after its registration.
void fl_register_plugins(FlPluginRegistry* registry);

// The crash-reporting plug-in has nothing to do on this platform.
void sentry_flutter_plugin_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS
