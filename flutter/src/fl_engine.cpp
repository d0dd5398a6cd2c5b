#include "flutter_linux/fl_engine.h"

#include "fl_private.h"

struct _FlEngine {
  GObject parent_instance;
  FlDartProject* project;
  FlBinaryMessengerImpl* messenger;
};

G_DEFINE_TYPE(FlEngine, fl_engine, G_TYPE_OBJECT)

static void fl_engine_dispose(GObject* object) {
  auto* self = FL_ENGINE(object);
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

static void fl_engine_init(FlEngine* self) { self->messenger = fl_binary_messenger_impl_new(); }

FlEngine* fl_engine_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_ENGINE(g_object_new(fl_engine_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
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
