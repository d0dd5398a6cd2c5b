#include "runner/generated_plugin_registrant.h"

#include <flutter_plugins/plugins.h>

void sentry_flutter_plugin_register_with_registrar(FlPluginRegistrar*) {}

void fl_register_plugins(FlPluginRegistry* registry) {
  struct Plugin {
    const char* name;
    void (*registerWithRegistrar)(FlPluginRegistrar*);
  };
  static constexpr Plugin kPlugins[] = {
      {"DynamicColorPlugin", dynamic_color_plugin_register_with_registrar},
      {"FileSelectorPlugin", file_selector_plugin_register_with_registrar},
      {"FlutterSecureStorageLinuxPlugin", flutter_secure_storage_linux_plugin_register_with_registrar},
      {"nb_utils_plugin", nb_utils_plugin_register_with_registrar},
      {"ScreenRetrieverPlugin", screen_retriever_plugin_register_with_registrar},
      {"SentryFlutterPlugin", sentry_flutter_plugin_register_with_registrar},
      {"Sqlite3FlutterLibsPlugin", sqlite3_flutter_libs_plugin_register_with_registrar},
      {"TrayManagerPlugin", tray_manager_plugin_register_with_registrar},
      {"UrlLauncherPlugin", url_launcher_plugin_register_with_registrar},
      {"WindowManagerPlugin", window_manager_plugin_register_with_registrar},
  };
  for (const Plugin& plugin : kPlugins) {
    g_autoptr(FlPluginRegistrar) registrar =
        fl_plugin_registry_get_registrar_for_plugin(registry, plugin.name);
    plugin.registerWithRegistrar(registrar);
  }
}
