#include "flutter_linux/fl_plugin_registrar.h"

#include "flutter_linux/fl_view.h"

struct _FlPluginRegistrar {
  GObject parent_instance;
  GWeakRef view;
  FlBinaryMessenger* messenger;
};

G_DEFINE_TYPE(FlPluginRegistrar, fl_plugin_registrar, G_TYPE_OBJECT)

static void fl_plugin_registrar_dispose(GObject* object) {
  g_clear_object(&FL_PLUGIN_REGISTRAR(object)->messenger);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->dispose(object);
}

static void fl_plugin_registrar_finalize(GObject* object) {
  g_weak_ref_clear(&FL_PLUGIN_REGISTRAR(object)->view);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->finalize(object);
}

static void fl_plugin_registrar_class_init(FlPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_plugin_registrar_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_plugin_registrar_finalize;
}

static void fl_plugin_registrar_init(FlPluginRegistrar* self) { g_weak_ref_init(&self->view, nullptr); }

FlPluginRegistrar* fl_plugin_registrar_new(FlView* view, FlBinaryMessenger* messenger) {
  g_return_val_if_fail(view == nullptr || FL_IS_VIEW(view), nullptr);
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  auto* self = FL_PLUGIN_REGISTRAR(g_object_new(fl_plugin_registrar_get_type(), nullptr));
  g_weak_ref_set(&self->view, view);
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  return self;
}

FlBinaryMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* self) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRAR(self), nullptr);
  return self->messenger;
}

FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* self) {
  g_return_val_if_fail(FL_IS_PLUGIN_REGISTRAR(self), nullptr);
  // The view is not kept alive by its registrar; a borrowed pointer is
  // returned while it exists.
  GObject* view = static_cast<GObject*>(g_weak_ref_get(&self->view));
  if (!view) return nullptr;
  g_object_unref(view);
  return FL_VIEW(view);
}
