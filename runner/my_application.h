// The desktop client's application object: single instance per desktop
// session, one main window hosting the UI.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// The identifier the client registers with the session bus.
#define MY_APPLICATION_ID "io.velnor.Desktop"

MyApplication* my_application_new(void);

G_END_DECLS
