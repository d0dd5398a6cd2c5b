// Scroll state of a view. It refers to its view through a GLib weak pointer.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct _FlView FlView;

G_DECLARE_FINAL_TYPE(FlScrollingManager, fl_scrolling_manager, FL, SCROLLING_MANAGER, GObject)

FlScrollingManager* fl_scrolling_manager_new(FlView* view);

// NULL once the view is gone.
FlView* fl_scrolling_manager_get_view(FlScrollingManager* manager);

G_END_DECLS
