// Registration functions of the plug-in libraries shipped with the client.
#pragma once

#include <flutter_linux/flutter_linux.h>

G_BEGIN_DECLS

void dynamic_color_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void file_selector_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void flutter_secure_storage_linux_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void nb_utils_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void screen_retriever_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void sqlite3_flutter_libs_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void tray_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar);
void window_manager_plugin_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS
