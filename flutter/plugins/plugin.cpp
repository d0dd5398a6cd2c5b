// A plug-in library: opens the plug-in's method channel on the registrar's
// messenger. Every plug-in answers "getPlatformVersion"; the window manager
// plug-in also shows and hides the window of its view, which is how the UI
// brings the main window up. Built once per plug-in with
// VELNOR_PLUGIN_REGISTER (the registration function) and
// VELNOR_PLUGIN_CHANNEL (the channel name).
#include <sys/utsname.h>

#include <cstring>

#include "flutter_plugins/plugins.h"

namespace {

struct Plugin {
  FlMethodChannel* channel = nullptr;
  GWeakRef view;
};

// The plug-in lives as long as its channel's handler: until the messenger
// shuts down.
void freePlugin(gpointer data) {
  auto* plugin = static_cast<Plugin*>(data);
  g_weak_ref_clear(&plugin->view);
  g_clear_object(&plugin->channel);
  delete plugin;
}

[[maybe_unused]] GtkWindow* windowOf(Plugin* plugin) {
  g_autoptr(GObject) view = static_cast<GObject*>(g_weak_ref_get(&plugin->view));
  if (!view) return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

void handleCall(FlMethodChannel*, FlMethodCall* call, gpointer data) {
  [[maybe_unused]] auto* plugin = static_cast<Plugin*>(data);
  const gchar* method = fl_method_call_get_name(call);
  if (std::strcmp(method, "getPlatformVersion") == 0) {
    struct utsname name {};
    uname(&name);
    g_autofree gchar* version = g_strdup_printf("Linux %s", name.release);
    g_autoptr(FlValue) result = fl_value_new_string(version);
    fl_method_call_respond_success(call, result, nullptr);
    return;
  }
#ifdef VELNOR_PLUGIN_WINDOW_MANAGER
  bool show = std::strcmp(method, "show") == 0;
  bool hide = std::strcmp(method, "hide") == 0;
  bool query = std::strcmp(method, "isVisible") == 0;
  if (show || hide || query) {
    GtkWindow* window = windowOf(plugin);
    if (!window) {
      fl_method_call_respond_error(call, "no_window", "The view is not in a window", nullptr, nullptr);
      return;
    }
    if (show) {
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_present(window);
    } else if (hide) {
      gtk_widget_hide(GTK_WIDGET(window));
    }
    g_autoptr(FlValue) result =
        query ? fl_value_new_bool(gtk_widget_get_visible(GTK_WIDGET(window))) : fl_value_new_null();
    fl_method_call_respond_success(call, result, nullptr);
    return;
  }
#endif
  fl_method_call_respond_not_implemented(call, nullptr);
}

}  // namespace

void VELNOR_PLUGIN_REGISTER(FlPluginRegistrar* registrar) {
  g_return_if_fail(FL_IS_PLUGIN_REGISTRAR(registrar));
  auto* plugin = new Plugin;
  g_weak_ref_init(&plugin->view, fl_plugin_registrar_get_view(registrar));
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  plugin->channel = fl_method_channel_new(fl_plugin_registrar_get_messenger(registrar),
                                          VELNOR_PLUGIN_CHANNEL, FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(plugin->channel, handleCall, plugin, freePlugin);
}
