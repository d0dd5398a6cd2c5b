// The UI program run inside a view. The real UI is supplied separately; this
// one shows the product's face and does what every UI of this client must do
// at start: show the window through the window manager plug-in, unless it was
// launched to stay hidden.
#include "fl_private.h"

namespace {

constexpr char kProgramKey[] = "fl-ui-program";

struct Program {
  guint start_source = 0;
  GdkPixbuf* logo = nullptr;
};

void freeProgram(gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->start_source) g_source_remove(program->start_source);
  g_clear_object(&program->logo);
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

void drawText(cairo_t* cr, const char* text, const char* font, double centreX, double top,
              double grey) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, text, -1);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  cairo_set_source_rgb(cr, grey, grey, grey);
  cairo_move_to(cr, centreX - width / 2.0, top);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  auto* program = static_cast<Program*>(g_object_get_data(G_OBJECT(widget), kProgramKey));
  double width = gtk_widget_get_allocated_width(widget);
  double height = gtk_widget_get_allocated_height(widget);

  cairo_pattern_t* background = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgb(background, 0, 0.06, 0.11, 0.18);
  cairo_pattern_add_color_stop_rgb(background, 1, 0.11, 0.21, 0.34);
  cairo_set_source(cr, background);
  cairo_paint(cr);
  cairo_pattern_destroy(background);

  double top = height / 2 - 130;
  if (program && program->logo) {
    int size = gdk_pixbuf_get_width(program->logo);
    gdk_cairo_set_source_pixbuf(cr, program->logo, width / 2 - size / 2.0, top);
    cairo_paint(cr);
    top += size + 24;
  }
  drawText(cr, "Velnor", "Sans Bold 34", width / 2, top, 0.97);
  drawText(cr, "Per-application routing", "Sans 14", width / 2, top + 60, 0.72);
  return FALSE;
}

}  // namespace

GtkWidget* fl_ui_program_start(FlView*, FlEngine* engine) {
  GtkWidget* content = gtk_drawing_area_new();
  auto* program = new Program;
  const gchar* assets = fl_dart_project_get_assets_path(fl_engine_get_project(engine));
  g_autofree gchar* logo =
      g_build_filename(assets, "assets", "images", "logo", "logo.png", nullptr);
  program->logo = gdk_pixbuf_new_from_file_at_scale(logo, 144, 144, TRUE, nullptr);
  g_object_set_data_full(G_OBJECT(content), kProgramKey, program, freeProgram);
  g_signal_connect(content, "draw", G_CALLBACK(draw), nullptr);
  // The program's main runs once the host has finished setting the window
  // up, from the main loop.
  program->start_source = g_idle_add(runMain, content);
  return content;
}
