#include "flutter_linux/fl_engine.h"

#include "fl_private.h"

struct _FlEngine {
  GObject parent_instance;
  FlDartProject* project;
  FlBinaryMessengerImpl* messenger;
  // Where the UI's end is offered on D-Bus, if anywhere.
  GDBusConnection* remote_connection;
  guint remote_id;
};

G_DEFINE_TYPE(FlEngine, fl_engine, G_TYPE_OBJECT)

static void fl_engine_dispose(GObject* object) {
  auto* self = FL_ENGINE(object);
  if (self->remote_id) {
    g_dbus_connection_unregister_object(self->remote_connection, self->remote_id);
    self->remote_id = 0;
  }
  g_clear_object(&self->remote_connection);
  if (self->messenger) {
    FlBinaryMessenger* messenger = FL_BINARY_MESSENGER(self->messenger);
    FL_BINARY_MESSENGER_GET_IFACE(messenger)->shutdown(messenger);
    g_clear_object(&self->messenger);
  }
  g_clear_object(&self->project);
  G_OBJECT_CLASS(fl_engine_parent_class)->dispose(object);
}

static void fl_engine_class_init(FlEngineClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_engine_dispose;
}

// Takes over the UI's end the host exported, or offers it on the
// application's own bus connection, so that the process's unique name
// reaches it. Without a registered application (or when
// another engine of this process serves it already) there is nothing to do.
static void serve_remote(FlEngine* self) {
  if (fl_ui_remote_attach(self)) return;
  GApplication* application = g_application_get_default();
  GDBusConnection* connection = application ? g_application_get_dbus_connection(application) : nullptr;
  if (!connection) return;
  g_autoptr(GError) error = nullptr;
  self->remote_id = fl_ui_remote_register(self, connection, &error);
  if (self->remote_id) {
    self->remote_connection = G_DBUS_CONNECTION(g_object_ref(connection));
    return;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS))
    g_debug("The UI's remote end is served by another engine");
  else
    g_warning("The UI's remote end is not served: %s", error->message);
}

static void fl_engine_init(FlEngine* self) { self->messenger = fl_binary_messenger_impl_new(); }

FlEngine* fl_engine_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_ENGINE(g_object_new(fl_engine_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
  serve_remote(self);
  return self;
}

FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* self) {
  g_return_val_if_fail(FL_IS_ENGINE(self), nullptr);
  return FL_BINARY_MESSENGER(self->messenger);
}

FlDartProject* fl_engine_get_project(FlEngine* self) {
  g_return_val_if_fail(FL_IS_ENGINE(self), nullptr);
  return self->project;
}
