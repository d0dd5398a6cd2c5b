// The window and the bridge behind it, as a GUI test of the window holds
// them, with the ways every such test reads and works its widgets.
#pragma once

#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "runner/bridge.h"
#include "runner/generated_plugin_registrant.h"
#include "tests/runner/ui_call_support.h"
#include "tests/runner/window_widgets.h"

namespace velnor::test::gui {

class WindowUnderTest : public ::testing::Test {
 protected:
  // The main window holding the UI's view, its plug-ins registered; the UI
  // program shows it once it has started.
  FlView* openWindow() {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window), "main-window");
    gtk_window_set_default_size(window, 1100, 640);
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    FlView* view = fl_view_new(project);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    fl_register_plugins(FL_PLUGIN_REGISTRY(view));
    return view;
  }

  void TearDown() override {
    bridge.reset();
    iterateUntil([] { return false; }, 200);
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
  }

  GtkWidget* widget(const std::string& name) {
    GtkWidget* found = findIn(GTK_WIDGET(window), name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  std::string label(const std::string& name) {
    GtkWidget* w = findIn(GTK_WIDGET(window), name);
    return w && GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "";
  }
  void click(GtkWidget* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(gtk_widget_is_sensitive(button)) << gtk_widget_get_name(button);
    gtk_button_clicked(GTK_BUTTON(button));
  }
  // What the info bar says, for failure messages.
  std::string info() { return gtk_widget_get_visible(widget("info-bar")) ? label("info-text") : ""; }

  GtkWindow* window = nullptr;
  std::unique_ptr<app_traffic::Bridge> bridge;
};

}  // namespace velnor::test::gui
