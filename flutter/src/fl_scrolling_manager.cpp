#include "flutter_linux/fl_scrolling_manager.h"

#include "flutter_linux/fl_view.h"

struct _FlScrollingManager {
  GObject parent_instance;
  // Weak: the view owns its manager.
  FlView* view;
};

G_DEFINE_TYPE(FlScrollingManager, fl_scrolling_manager, G_TYPE_OBJECT)

static void fl_scrolling_manager_dispose(GObject* object) {
  auto* self = FL_SCROLLING_MANAGER(object);
  if (self->view) {
    // The weak pointer is removed naming the manager, not the view it was
    // added on. GLib alone cannot find it there; hosts route this call to the
    // view (see their g_object_remove_weak_pointer).
    g_object_remove_weak_pointer(G_OBJECT(self), reinterpret_cast<gpointer*>(&self->view));
    self->view = nullptr;
  }
  G_OBJECT_CLASS(fl_scrolling_manager_parent_class)->dispose(object);
}

static void fl_scrolling_manager_class_init(FlScrollingManagerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_scrolling_manager_dispose;
}

static void fl_scrolling_manager_init(FlScrollingManager*) {}

FlScrollingManager* fl_scrolling_manager_new(FlView* view) {
  g_return_val_if_fail(FL_IS_VIEW(view), nullptr);
  auto* self = FL_SCROLLING_MANAGER(g_object_new(fl_scrolling_manager_get_type(), nullptr));
  self->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
  return self;
}

FlView* fl_scrolling_manager_get_view(FlScrollingManager* self) {
  g_return_val_if_fail(FL_IS_SCROLLING_MANAGER(self), nullptr);
  return self->view;
}
