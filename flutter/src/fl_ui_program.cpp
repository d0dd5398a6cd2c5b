// The UI program run inside a view. The product's UI may be supplied
// separately; this one is the client's own small native UI (src/ui/), which
// talks to the client only through the method channels. It also does what
// every UI of this client must do at start: show the window through the
// window manager plug-in, unless it was launched to stay hidden.
#include "fl_private.h"
#include "ui/window.h"

namespace {

constexpr char kProgramKey[] = "fl-ui-program";

struct Program {
  guint start_source = 0;
};

void freeProgram(gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->start_source) g_source_remove(program->start_source);
  delete program;
}

void showAnswered(GObject* source, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(FlMethodResponse) response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, &error);
  if (!response || !fl_method_response_get_result(response, &error))
    g_debug("The window manager could not show the window: %s", error ? error->message : "no answer");
}

gboolean runMain(gpointer data) {
  auto* content = GTK_WIDGET(data);
  auto* program = static_cast<Program*>(g_object_get_data(G_OBJECT(content), kProgramKey));
  program->start_source = 0;
  GtkWidget* parent = gtk_widget_get_parent(content);
  FlEngine* engine = FL_IS_VIEW(parent) ? fl_view_get_engine(FL_VIEW(parent)) : nullptr;
  if (!engine) return G_SOURCE_REMOVE;
  gchar** arguments = fl_dart_project_get_dart_entrypoint_arguments(fl_engine_get_project(engine));
  if (g_strv_contains(arguments, "--start-hidden")) return G_SOURCE_REMOVE;
  fl_ui_invoke_method(engine, "window_manager", "show", nullptr, nullptr, showAnswered, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkWidget* fl_ui_program_start(FlView*, FlEngine* engine) {
  // Translations live beside the assets in the bundle: data/locale.
  const gchar* assets = fl_dart_project_get_assets_path(fl_engine_get_project(engine));
  g_autofree gchar* data = g_path_get_dirname(assets);
  g_autofree gchar* locale = g_build_filename(data, "locale", nullptr);
  GtkWidget* content = velnor_ui_window_new(engine, locale);
  auto* program = new Program;
  g_object_set_data_full(G_OBJECT(content), kProgramKey, program, freeProgram);
  // The program's main runs once the host has finished setting the window
  // up, from the main loop.
  program->start_source = g_idle_add(runMain, content);
  return content;
}
