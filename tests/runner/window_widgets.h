// Finding and reading the window's widgets by the names the window gives
// them, as the GUI tests work it.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "tests/runner/ui_call_support.h"

namespace velnor::test::gui {

inline GtkWidget* findIn(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(root)) {
    struct Search {
      const std::string* name;
      GtkWidget** found;
    } search{&name, &found};
    gtk_container_forall(GTK_CONTAINER(root), [](GtkWidget* child, gpointer data) {
      auto* s = static_cast<Search*>(data);
      if (!*s->found) *s->found = findIn(child, *s->name);
    }, &search);
  }
  return found;
}

// A toplevel window (the main window or a dialog) by its widget name.
inline GtkWidget* toplevel(const std::string& name) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = findIn(GTK_WIDGET(l->data), name);
  g_list_free(all);
  return found;
}

inline GtkWidget* waitFor(const std::string& name, int timeoutMs) {
  GtkWidget* found = nullptr;
  iterateUntil([&] { return (found = toplevel(name)) != nullptr; }, timeoutMs);
  return found;
}

inline int rows(GtkWidget* view) {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
  return model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
}

inline std::string cell(GtkWidget* view, int row, int column) {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
  GtkTreeIter iter;
  if (!gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) return {};
  if (gtk_tree_model_get_column_type(model, column) != G_TYPE_STRING) return {};
  g_autofree gchar* value = nullptr;
  gtk_tree_model_get(model, &iter, column, &value, -1);
  return value ? value : "";
}

}  // namespace velnor::test::gui
