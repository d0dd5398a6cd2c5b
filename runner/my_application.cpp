#include "runner/my_application.h"

#include <flutter_linux/flutter_linux.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "runner/bridge.h"
#include "runner/flutter_engine_shutdown.h"
#include "runner/generated_plugin_registrant.h"

struct _MyApplication {
  GtkApplication parent_instance;
  char** dart_entrypoint_arguments;
  app_traffic::Bridge* bridge;
  int closing;
  guint remote_id;  // the UI's remote end on the session bus
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

constexpr char kTitle[] = "Velnor";

FlEngine* get_window_engine(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return FL_IS_VIEW(child) ? fl_view_get_engine(FL_VIEW(child)) : nullptr;
}

void set_window_icon(GtkWindow* window) {
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (!executable) return;
  g_autofree gchar* directory = g_path_get_dirname(executable);
  g_autofree gchar* icon = g_build_filename(directory, "data", "flutter_assets", "assets", "images",
                                            "logo", "logo.png", nullptr);
  if (g_file_test(icon, G_FILE_TEST_IS_REGULAR)) gtk_window_set_icon_from_file(window, icon, nullptr);
}

// GNOME Shell draws no title bar worth keeping, and other display servers may
// draw none at all: there the window brings its own header bar.
bool wants_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(wm_name, "GNOME Shell") == 0;
  }
#endif
  return true;
}

void teardown_flutter_window(gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  GtkApplication* application = GTK_APPLICATION(self);

  FlEngine* engine = nullptr;
  if (GList* windows = gtk_application_get_windows(application)) {
    if (FlEngine* found = get_window_engine(GTK_WINDOW(windows->data)))
      engine = FL_ENGINE(g_object_ref(found));
  }

  // Ends the bridge's worker before its window and the messenger go away.
  delete self->bridge;
  self->bridge = nullptr;

  GList* windows = g_list_copy(gtk_application_get_windows(application));
  for (GList* item = windows; item; item = item->next) g_object_ref(item->data);
  for (GList* item = windows; item; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
  g_list_free_full(windows, g_object_unref);

  if (engine) {
    FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
    FlBinaryMessengerInterface* iface = FL_BINARY_MESSENGER_GET_IFACE(messenger);
    if (iface->shutdown) iface->shutdown(messenger);
    g_object_unref(engine);
  }
}

gboolean quit_after_close_checks(GtkWidget* widget, GdkEvent*, gpointer user_data) {
  MyApplication* self = MY_APPLICATION(user_data);
  if (self->closing) return TRUE;
  self->closing = TRUE;
  FlEngine* engine = get_window_engine(GTK_WINDOW(widget));
  schedule_flutter_shutdown(G_APPLICATION(self), engine ? G_OBJECT(engine) : nullptr,
                            teardown_flutter_window, self);
  // The shutdown destroys the window, after the engine has been told.
  return TRUE;
}

}  // namespace

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->closing) return;

  if (GList* windows = gtk_application_get_windows(GTK_APPLICATION(application))) {
    GtkWindow* existing = GTK_WINDOW(windows->data);
    gtk_window_deiconify(existing);
    gtk_widget_show(GTK_WIDGET(existing));
    gtk_window_present_with_time(existing, gtk_get_current_event_time());
    gtk_widget_queue_draw(GTK_WIDGET(existing));
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  set_window_icon(window);
  if (wants_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, kTitle);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, kTitle);
  }
  gtk_window_set_default_size(window, 1280, 720);
  gtk_widget_show(GTK_WIDGET(window));

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->dart_entrypoint_arguments);
  FlView* view = fl_view_new(project);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  fl_register_plugins(FL_PLUGIN_REGISTRY(view));

  // The bridge connects its own "delete-event" handler first, so ours below
  // only runs when the bridge lets the close go on.
  self->bridge =
      new app_traffic::Bridge(fl_engine_get_binary_messenger(fl_view_get_engine(view)), window);
  g_signal_connect(window, "delete-event", G_CALLBACK(quit_after_close_checks), self);

  // Showing the window is up to the UI, which knows whether it was started
  // hidden.
  gtk_widget_hide(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_strfreev(self->dart_entrypoint_arguments);
  self->dart_entrypoint_arguments = g_strdupv(**arguments ? *arguments + 1 : *arguments);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  if (g_application_get_is_remote(application)) {
    bool autostart = false;
    bool hidden = false;
    for (char** argument = self->dart_entrypoint_arguments; *argument; ++argument) {
      if (g_str_has_prefix(*argument, "--launch-mode="))
        autostart = g_strcmp0(*argument, "--launch-mode=autostart") == 0;
      else if (g_strcmp0(*argument, "--start-hidden") == 0)
        hidden = true;
    }
    // A session autostart that asks to stay hidden must not pull the running
    // window up.
    if (autostart && hidden) {
      *exit_status = 0;
      return TRUE;
    }
  }

  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  teardown_flutter_window(application);
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

// Runs before the application's name is requested: scripts that wait for the
// name find the UI's remote end already there. Only the app-traffic channel
// is offered; the window and the plug-ins stay the UI's own.
static gboolean my_application_dbus_register(GApplication* application, GDBusConnection* connection,
                                             const gchar* object_path, GError** error) {
  MyApplication* self = MY_APPLICATION(application);
  if (!G_APPLICATION_CLASS(my_application_parent_class)->dbus_register(application, connection, object_path, error))
    return FALSE;
  static const gchar* const kRemoteChannels[] = {"velnor/app-traffic", nullptr};
  self->remote_id = fl_ui_remote_export(connection, kRemoteChannels, error);
  return self->remote_id != 0;
}

static void my_application_dbus_unregister(GApplication* application, GDBusConnection* connection,
                                           const gchar* object_path) {
  MyApplication* self = MY_APPLICATION(application);
  if (self->remote_id) {
    fl_ui_remote_unexport(connection, self->remote_id);
    self->remote_id = 0;
  }
  G_APPLICATION_CLASS(my_application_parent_class)->dbus_unregister(application, connection, object_path);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  delete self->bridge;
  self->bridge = nullptr;
  g_clear_pointer(&self->dart_entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_APPLICATION_CLASS(klass)->dbus_register = my_application_dbus_register;
  G_APPLICATION_CLASS(klass)->dbus_unregister = my_application_dbus_unregister;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new(void) {
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", MY_APPLICATION_ID,
                                     "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
