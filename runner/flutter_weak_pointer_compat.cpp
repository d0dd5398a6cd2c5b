// The UI engine's scrolling manager removes the weak pointer it holds on its
// view by naming itself instead of the view. GLib then finds nothing to
// remove, complains, and leaves the view's weak pointer aimed at the freed
// manager, which the view writes through when it goes away. The program
// exports g_object_remove_weak_pointer, so every library in the process
// reaches this function first; it routes exactly that call to the view and
// hands every other call to GLib unchanged.
#include <dlfcn.h>

#include <cstring>

#include <glib-object.h>

namespace {

using RemoveWeakPointer = void (*)(GObject*, gpointer*);

RemoveWeakPointer glibRemoveWeakPointer() {
  // Resolved once, also when the first calls race.
  static const RemoveWeakPointer function = [] {
    auto* next = reinterpret_cast<RemoveWeakPointer>(dlsym(RTLD_NEXT, "g_object_remove_weak_pointer"));
    if (next == nullptr) g_error("Unable to resolve GLib weak pointer cleanup");
    return next;
  }();
  return function;
}

bool isObjectOfType(gpointer instance, const char* typeName) {
  return instance != nullptr && G_IS_OBJECT(instance) &&
         std::strcmp(G_OBJECT_TYPE_NAME(instance), typeName) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_object_remove_weak_pointer(
    GObject* object, gpointer* weak_pointer_location) {
  RemoveWeakPointer glib = glibRemoveWeakPointer();
  if (isObjectOfType(object, "FlScrollingManager") && weak_pointer_location != nullptr &&
      isObjectOfType(*weak_pointer_location, "FlView")) {
    glib(G_OBJECT(*weak_pointer_location), weak_pointer_location);
    return;
  }
  glib(object, weak_pointer_location);
}
