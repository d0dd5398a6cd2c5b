#include "flutter_linux/fl_view.h"

#include "fl_private.h"
#include "flutter_linux/fl_plugin_registry.h"
#include "flutter_linux/fl_scrolling_manager.h"

struct _FlView {
  GtkBox parent_instance;
  FlEngine* engine;
  FlScrollingManager* scrolling_manager;
};

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlView, fl_view, GTK_TYPE_BOX,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(),
                                              fl_view_plugin_registry_iface_init))

static FlPluginRegistrar* get_registrar_for_plugin(FlPluginRegistry* registry, const gchar*) {
  auto* self = FL_VIEW(registry);
  g_return_val_if_fail(self->engine != nullptr, nullptr);
  return fl_plugin_registrar_new(self, fl_engine_get_binary_messenger(self->engine));
}

static void fl_view_plugin_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = get_registrar_for_plugin;
}

static void fl_view_dispose(GObject* object) {
  auto* self = FL_VIEW(object);
  g_clear_object(&self->scrolling_manager);
  g_clear_object(&self->engine);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
}

static void fl_view_init(FlView* self) {
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->engine = fl_engine_new(project);
  self->scrolling_manager = fl_scrolling_manager_new(self);
  GtkWidget* content = fl_ui_program_start(self, self->engine);
  gtk_box_pack_start(GTK_BOX(self), content, TRUE, TRUE, 0);
  gtk_widget_show(content);
  return self;
}

FlEngine* fl_view_get_engine(FlView* self) {
  g_return_val_if_fail(FL_IS_VIEW(self), nullptr);
  return self->engine;
}
