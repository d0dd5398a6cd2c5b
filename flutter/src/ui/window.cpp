/*
 * Builds the GTK content of a window that edits per-program routing rules and drives routing
 * through method calls on a Flutter engine's channel. Edits go into the settings held by Ui, are
 * saved, and the rule list is then refilled from them. Buttons send their actions through act and
 * invoke, and the status map in the answer passes through takeStatus to followStatus, which sets
 * labels and buttons. A one-second timer asks for the same map while the window is visible. The
 * content widget owns the Ui, and the channel's answers reach it through weak references.
 */
#include "window.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flutter_linux/fl_method_response.h"
#include "flutter_linux/fl_ui_messenger.h"
#include "flutter_linux/fl_value.h"
#include "settings.h"
#include "store.h"
#include "texts.h"

namespace {

using velnor::ui::ChannelText;
using velnor::ui::Program;
using velnor::ui::Rule;
using velnor::ui::Settings;
using velnor::ui::T;

constexpr char kChannel[] = "velnor/app-traffic";
// Key under which the content widget carries its owning reference to the Ui.
constexpr char kStateKey[] = "velnor-ui";
// Names looked up in the desktop's icon theme. The generic one stands in wherever no themed icon
// is found for a program.
constexpr char kGenericIcon[] = "application-x-executable";
constexpr char kFolderIcon[] = "folder";

// The answer of one method call: its result, or the error's text.
using Answer = std::function<void(FlValue* result, const std::string& error)>;

// Declared ahead so that UiRef can name it. Pending answers hold a UiRef and not a pointer,
// because the window may be closed before the client answers.
struct Ui;
using UiRef = std::weak_ptr<Ui>;

// What the window knows of the status map the channel last answered.
struct Status {
  // Turns true with the first status map; until then followStatus shows that the client is being
  // asked and keeps the routing buttons insensitive.
  bool known = false;
  // Starts true, as released does, which matches the values takeStatus falls back to when a map
  // lacks these keys.
  bool supported = true;
  bool active = false;
  bool ready = false;
  bool paused = false;
  bool released = true;
  std::string revision;
  std::string protection;  // "ready", "inactive" or "failed"
  // The last error taken in. New errors are compared with it, so one that merely persists is not
  // shown again on each poll, even after the user has closed the bar.
  std::string error;
};

// The state shared by both pages. Signal handlers get it as a raw pointer, which holds because
// their widgets sit inside the content that owns it; whatever waits for the channel takes a weak
// reference through weak_from_this, so the object must be made by a shared_ptr.
struct Ui : std::enable_shared_from_this<Ui> {
  GWeakRef engine;  // the view's engine may go before its content
  Settings settings;
  std::string settingsPath;
  bool settingsUsable = true;  // false while the stored file could not be read
  Status status;
  // Counted up in act and down in its answer. followStatus wants zero here before it makes a
  // routing button sensitive.
  int busy = 0;           // user actions waiting for their answer
  bool polling = false;   // a status poll is on its way
  // Id of the poll timer, 0 while there is none. The timer calls back with a raw Ui pointer, so it
  // must not outlive this object.
  guint pollSource = 0;

  // Borrowed pointers into the content's widget tree. The Ui holds references of its own on the
  // two list stores alone, which the destructor gives back.
  GtkWidget* content = nullptr;
  GtkWidget* infoBar = nullptr;
  GtkWidget* infoText = nullptr;
  GtkListStore* rules = nullptr;
  GtkWidget* rulesView = nullptr;
  GtkWidget* fallback = nullptr;
  GtkWidget* port = nullptr;
  GtkWidget* nodeServers = nullptr;
  GtkWidget* state = nullptr;
  GtkWidget* protection = nullptr;
  GtkWidget* activate = nullptr;
  GtkWidget* pause = nullptr;
  GtkWidget* stop = nullptr;
  GtkListStore* diagnostics = nullptr;

  // A GWeakRef has to be initialised before it is set or read, and cleared before its memory goes,
  // hence the explicit constructor and destructor.
  Ui() { g_weak_ref_init(&engine, nullptr); }
  // Runs when the content frees its reference or, if an answer has the Ui locked at that moment,
  // when that answer returns.
  ~Ui() {
    g_weak_ref_clear(&engine);
    if (pollSource) g_source_remove(pollSource);
    g_clear_object(&rules);
    g_clear_object(&diagnostics);
  }
};

// Column numbers of the rules store, with kRuleColumns as their count. The types given to
// gtk_list_store_new in rulesPage have to follow the same order: one boolean, then four strings.
enum RuleColumn { kRuleEnabled, kRuleIcon, kRulePrograms, kRuleAction, kRuleAccount, kRuleColumns };
// Columns of the diagnostics store, which are strings throughout; even the time is formatted
// before it is stored.
enum DiagnosticColumn { kDiagTime, kDiagProgram, kDiagRule, kDiagWent, kDiagDestination, kDiagError, kDiagColumns };

// --- Channel ---------------------------------------------------------------

// The client's answer to a call that a stop overtook and cancelled.
constexpr char kCancelledByStop[] = "service_action_cancelled";

// What one call carries until it is answered. invoke allocates it and callAnswered takes it into a
// unique_ptr, so it is freed on each way out of the callback.
struct PendingCall {
  UiRef ui;
  Answer answer;
};

// Turns the outcome of a call into the two arguments of its Answer: a result with an empty error
// on success, or a null result with a message otherwise. The result belongs to the response, which
// is released when this function returns, so an Answer has to copy what it wants to keep.
void callAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  g_autoptr(GError) error = nullptr;
  // The call is finished before the Ui is looked at, so that the response and the error are
  // collected and released even when the window has gone.
  g_autoptr(FlMethodResponse) response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, &error);
  // From here on the answer may touch widgets, which exist only as long as the Ui does.
  if (call->ui.expired()) return;
  if (!response) {
    call->answer(nullptr, error ? error->message : "no answer");
  } else if (FL_IS_METHOD_SUCCESS_RESPONSE(response)) {
    call->answer(fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response)), {});
  } else if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    const gchar* message = fl_method_error_response_get_message(FL_METHOD_ERROR_RESPONSE(response));
    call->answer(nullptr, ChannelText(message ? message : ""));
  } else {
    call->answer(nullptr, T("The client does not offer this operation"));
  }
}

// Calls `method` with `args` (taken over); `answer` runs only while the UI
// lives.
void invoke(Ui& ui, const char* channel, const char* method, FlValue* args, Answer answer) {
  // Takes over the caller's reference at once, so the arguments are released on the early return
  // too. A null args stands for a call without arguments.
  g_autoptr(FlValue) owned = args;
  // Gives a strong reference or null; the engine cannot go away between this check and the call
  // below.
  g_autoptr(GObject) engine = static_cast<GObject*>(g_weak_ref_get(&ui.engine));
  if (!engine) return;
  fl_ui_invoke_method(FL_ENGINE(engine), channel, method, owned, nullptr, callAnswered,
                      new PendingCall{ui.weak_from_this(), std::move(answer)});
}

// A map argument with one string member.
FlValue* argument(const char* key, const std::string& value) {
  FlValue* map = fl_value_new_map();
  // The map takes over the new string value, so the caller has a single object to hand on, and
  // invoke releases that.
  fl_value_set_string_take(map, key, fl_value_new_string(value.c_str()));
  return map;
}

// Reads a string from a channel map. A null map, another type of value, or a missing key all give
// an empty string, so callers can read records from the client without checking their shape first.
std::string text(FlValue* map, const char* key) {
  FlValue* value = map && fl_value_get_type(map) == FL_VALUE_TYPE_MAP ? fl_value_lookup_string(map, key) : nullptr;
  return value && fl_value_get_type(value) == FL_VALUE_TYPE_STRING ? fl_value_get_string(value) : "";
}

// Like text, but the caller chooses what a missing or mistyped value means. takeStatus passes true
// for "supported" and "capture_released", so a map that lacks them reports neither an unavailable
// service nor leftovers.
bool boolean(FlValue* map, const char* key, bool otherwise = false) {
  FlValue* value = map && fl_value_get_type(map) == FL_VALUE_TYPE_MAP ? fl_value_lookup_string(map, key) : nullptr;
  return value && fl_value_get_type(value) == FL_VALUE_TYPE_BOOL ? fl_value_get_bool(value) : otherwise;
}

// Like text, with 0 for a value that is missing or not an integer.
std::int64_t integer(FlValue* map, const char* key) {
  FlValue* value = map && fl_value_get_type(map) == FL_VALUE_TYPE_MAP ? fl_value_lookup_string(map, key) : nullptr;
  return value && fl_value_get_type(value) == FL_VALUE_TYPE_INT ? fl_value_get_int(value) : 0;
}

// --- Messages --------------------------------------------------------------

void showError(Ui& ui, const std::string& message) {
  // Errors and notices share one label and one bar, so a new message replaces the one on show,
  // whichever kind it was.
  gtk_label_set_text(GTK_LABEL(ui.infoText), message.c_str());
  gtk_info_bar_set_message_type(GTK_INFO_BAR(ui.infoBar), GTK_MESSAGE_ERROR);
  gtk_widget_show(ui.infoBar);
}

void showNotice(Ui& ui, const std::string& message) {
  gtk_label_set_text(GTK_LABEL(ui.infoText), message.c_str());
  gtk_info_bar_set_message_type(GTK_INFO_BAR(ui.infoBar), GTK_MESSAGE_INFO);
  gtk_widget_show(ui.infoBar);
}

void hideMessage(Ui& ui) { gtk_widget_hide(ui.infoBar); }

// --- Settings --------------------------------------------------------------

bool save(Ui& ui) {
  // The settings in memory are not what the unreadable file holds, so writing them would destroy
  // the user's stored rules. The refusal lasts as long as this Ui, since settingsUsable is set
  // once at start.
  if (!ui.settingsUsable) {
    showError(ui, T("The stored rules could not be read; nothing is saved until that file is moved away."));
    return false;
  }
  // On failure the change stays in memory and in the lists; only the file is behind. Callers that
  // need the stored state to match, such as route, check the returned value.
  std::string error;
  if (velnor::ui::SaveSettings(ui.settingsPath, ui.settings, error)) return true;
  showError(ui, std::string(T("The rules could not be saved: ")) + error);
  return false;
}

// Label for an action id, shared by the rule list, the editor, the fallback choice and the
// diagnostics. An unknown id gives an empty string and not null, which lets wentTo fall back to
// the raw id.
const char* actionLabel(const std::string& action) {
  if (action == "node") return T("Through a node");
  if (action == "direct") return T("Direct through the core");
  if (action == "current") return T("Through the current node");
  if (action == "block") return T("Blocked");
  if (action == "global") return T("Through the current node (global)");
  if (action == "bypass") return T("Not captured");
  return "";
}

// Picks an icon name in order of certainty: a folder, then the caller's map by path, then the
// desktop entry named by bundleId, and at last the generic icon. Only themed icons have a name
// that the list's "icon-name" column can use; other kinds fall through.
std::string iconOf(const Program& program, const std::map<std::string, std::string>* icons = nullptr) {
  if (program.directory) return kFolderIcon;
  if (icons) {
    auto found = icons->find(program.path);
    if (found != icons->end()) return found->second;
  }
  if (!program.bundleId.empty()) {
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new(program.bundleId.c_str());
    GIcon* icon = info ? g_app_info_get_icon(G_APP_INFO(info)) : nullptr;
    if (icon && G_IS_THEMED_ICON(icon)) {
      const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
      // The names belong to the icon inside info. The returned string is built from them before
      // info is released at the end of this block.
      if (names && names[0]) return names[0];
    }
  }
  return kGenericIcon;
}

// Names at most three programs and counts the rest: five programs a to e give "a, b, c and 2
// more", from 5 - 3. An empty result, as for a rule without programs, is replaced by a placeholder
// so that its row can still be recognised.
std::string programsText(const Rule& rule) {
  std::string out;
  for (std::size_t i = 0; i < rule.programs.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += rule.programs[i].name;
  }
  if (rule.programs.size() > 3) {
    // A translation has to keep the %zu, because the number passed is a size_t.
    g_autofree gchar* more = g_strdup_printf(T(" and %zu more"), rule.programs.size() - 3);
    out += more;
  }
  if (out.empty()) out = T("(no program)");
  return out;
}

// Adds the node's tag to the label for the "node" action alone; a tag left in a rule with another
// action is not shown.
std::string actionText(const Rule& rule) {
  std::string out = actionLabel(rule.action);
  if (rule.action == "node" && !rule.nodeTag.empty()) out += " «" + rule.nodeTag + "»";
  return out;
}

// Rebuilds the whole list from the settings, row n for rule n. selectedRule and the row handlers
// rely on that equality, so the store must not be sorted or filtered. Clearing it also drops the
// selection, which is why callers select the row again afterwards.
void fillRules(Ui& ui) {
  gtk_list_store_clear(ui.rules);
  for (const auto& rule : ui.settings.rules) {
    GtkTreeIter iter;
    gtk_list_store_append(ui.rules, &iter);
    // The row has room for one icon, so the first program stands for the rule.
    std::string icon = rule.programs.empty() ? kGenericIcon : iconOf(rule.programs[0]);
    // The temporary strings live until this statement ends, and the store copies them. The closing
    // -1 ends the list of column and value pairs.
    gtk_list_store_set(ui.rules, &iter, kRuleEnabled, rule.enabled, kRuleIcon, icon.c_str(), kRulePrograms,
                       programsText(rule).c_str(), kRuleAction, actionText(rule).c_str(), kRuleAccount,
                       velnor::ui::MaskedAccount(rule.username).c_str(), -1);
  }
}

// Index of the selected row, which is also the index into settings.rules, or -1 when nothing is
// selected.
int selectedRule(Ui& ui) {
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(ui.rulesView));
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(selection, &model, &iter)) return -1;
  g_autoptr(GtkTreePath) path = gtk_tree_model_get_path(model, &iter);
  return gtk_tree_path_get_indices(path)[0];
}

// Ignores an index outside the rules, so callers may pass the -1 that is left when the last rule
// has been removed.
void selectRule(Ui& ui, int index) {
  if (index < 0 || index >= static_cast<int>(ui.settings.rules.size())) return;
  g_autoptr(GtkTreePath) path = gtk_tree_path_new_from_indices(index, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(ui.rulesView)), path);
}

// --- Widgets ---------------------------------------------------------------

GtkWidget* named(GtkWidget* widget, const char* name) {
  // Sets the widget's GTK name and hands the widget back, so that it can be named in the
  // expression that creates it.
  gtk_widget_set_name(widget, name);
  return widget;
}

// The label may mark a mnemonic with an underscore. The data pointer is kept as it is and has to
// live as long as the button.
GtkWidget* button(const char* label, const char* name, GCallback callback, gpointer data) {
  GtkWidget* widget = named(gtk_button_new_with_mnemonic(label), name);
  g_signal_connect(widget, "clicked", callback, data);
  return widget;
}

GtkWidget* column(GtkWidget* view, const char* title, int index, bool expand = false) {
  // Appends a text column that reads the store column at the given index.
  GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
  // Only the wide columns give way when space is short.
  if (expand) g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
  GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(title, renderer, "text", index, nullptr);
  gtk_tree_view_column_set_resizable(c, TRUE);
  gtk_tree_view_column_set_expand(c, expand);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
  return view;
}

// A column showing an icon (its name from `iconIndex`) before a text.
void iconColumn(GtkWidget* view, const char* title, int iconIndex, int textIndex, bool expand) {
  GtkTreeViewColumn* c = gtk_tree_view_column_new();
  gtk_tree_view_column_set_title(c, title);
  // Both renderers share one column, so icon and text stay together under one title. The icon is
  // packed without expanding and the text takes the remaining width.
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  g_object_set(icon, "stock-size", GTK_ICON_SIZE_LARGE_TOOLBAR, nullptr);
  gtk_tree_view_column_pack_start(c, icon, FALSE);
  gtk_tree_view_column_add_attribute(c, icon, "icon-name", iconIndex);
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(c, text, TRUE);
  gtk_tree_view_column_add_attribute(c, text, "text", textIndex);
  gtk_tree_view_column_set_expand(c, expand);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
}

GtkWidget* scrolled(GtkWidget* child) {
  // The vertical expansion lets the list take up the height that is left when the window grows,
  // while the rows around it keep theirs.
  GtkWidget* window = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(window), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(window), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_set_vexpand(window, TRUE);
  return window;
}

GtkWindow* toplevelOf(Ui& ui) {
  // Outside a window GTK returns the topmost widget, which need not be a window, so the type is
  // checked. Dialogs accept the null parent, and poll takes it as a sign that nothing is on
  // screen.
  GtkWidget* top = gtk_widget_get_toplevel(ui.content);
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

Ui& uiOf(gpointer data) { return *static_cast<Ui*>(data); }

// --- Application picker ----------------------------------------------------

enum CatalogueColumn { kCatIcon, kCatName, kCatPath, kCatId, kCatFolder, kCatColumns };

// Icons and desktop ids of installed applications by their executable's
// canonical path; the catalogue itself names none.
std::map<std::string, std::pair<std::string, std::string>> desktopEntries() {
  // Maps each executable to an icon name and a desktop id. When several desktop entries start the
  // same executable, the one later in the list overwrites the earlier.
  std::map<std::string, std::pair<std::string, std::string>> out;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    const char* executable = g_app_info_get_executable(info);
    if (!executable || !*executable) continue;
    // An entry may give a bare command such as "foo", which is searched for in PATH first; an
    // absolute path is taken as it is.
    g_autofree gchar* found = executable[0] == '/' ? g_strdup(executable) : g_find_program_in_path(executable);
    if (!found) continue;
    // Resolves symbolic links, so that a link in a bin directory and the program it points to
    // share one key. With a null buffer realpath allocates the result, which has to go back
    // through free and not g_free.
    char* real = realpath(found, nullptr);
    if (!real) continue;
    std::string icon = kGenericIcon;
    GIcon* gicon = g_app_info_get_icon(info);
    if (gicon && G_IS_THEMED_ICON(gicon)) {
      const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(gicon));
      if (names && names[0]) icon = names[0];
    }
    const char* id = g_app_info_get_id(info);
    // Ids can be null, for instance for an entry not loaded from a desktop file, and a std::string
    // cannot be built from null.
    out[real] = {icon, id ? id : ""};
    free(real);
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

// State of one open picker dialog. The dialog holds the owning shared_ptr, while the signal
// handlers use the raw pointer and the catalogue's answer a weak one.
struct Picker {
  GtkWidget* dialog = nullptr;
  GtkWidget* view = nullptr;
  GtkWidget* search = nullptr;
  GtkWidget* loading = nullptr;
  GtkListStore* store = nullptr;
  GtkTreeModel* filter = nullptr;
  // Gets the picked programs once, after the dialog has been destroyed, and is not called on
  // cancel or when nothing was selected.
  std::function<void(std::vector<Program>)> chosen;

  // gtk_list_store_new and gtk_tree_model_filter_new hand out references that the view does not
  // take over, so they are given back here.
  ~Picker() {
    g_clear_object(&filter);
    g_clear_object(&store);
  }
};

// Decides for the filter model whether a row is shown. Name and path are joined by a space and
// both sides are case-folded, so for "Firefox" at "/usr/bin/firefox" the query "FOX /usr" matches
// "firefox /usr/bin/firefox" across the join.
gboolean pickerVisible(GtkTreeModel* model, GtkTreeIter* iter, gpointer data) {
  auto* picker = static_cast<Picker*>(data);
  const gchar* query = gtk_entry_get_text(GTK_ENTRY(picker->search));
  if (!query || !*query) return TRUE;
  g_autofree gchar* name = nullptr;
  g_autofree gchar* path = nullptr;
  gtk_tree_model_get(model, iter, kCatName, &name, kCatPath, &path, -1);
  g_autofree gchar* needle = g_utf8_casefold(query, -1);
  // The filter already asks about a row when it has been appended but not yet filled, so name and
  // path can be null here.
  g_autofree gchar* joined = g_strconcat(name ? name : "", " ", path ? path : "", nullptr);
  g_autofree gchar* hay = g_utf8_casefold(joined, -1);
  return strstr(hay, needle) != nullptr;
}

// Collects the selected rows while the view still exists, then closes the dialog, and only then
// reports.
void pickerResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* picker = static_cast<Picker*>(data);
  std::vector<Program> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkTreeModel* model = nullptr;
    // The model set here is the filter, and the paths belong to it and not to the store, so the
    // rows have to be read through this same model.
    GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(GTK_TREE_VIEW(picker->view)), &model);
    for (GList* r = rows; r; r = r->next) {
      GtkTreeIter iter;
      if (!gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(r->data))) continue;
      g_autofree gchar* name = nullptr;
      g_autofree gchar* path = nullptr;
      g_autofree gchar* id = nullptr;
      gboolean folder = FALSE;
      gtk_tree_model_get(model, &iter, kCatName, &name, kCatPath, &path, kCatId, &id, kCatFolder, &folder, -1);
      picked.push_back(Program{path ? path : "", name ? name : "", id ? id : "", folder == TRUE});
    }
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  }
  // Copied out because the picker that holds it goes with the dialog.
  auto chosen = picker->chosen;
  // Frees the picker.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The moved list may be handed on to a parent dialog, which by now is no longer covered by this
  // modal one.
  if (!picked.empty()) chosen(std::move(picked));
}

// Runs the picker over the channel's catalogue; `chosen` gets the programs
// the user picked.
void pickPrograms(Ui& ui, GtkWindow* parent, std::function<void(std::vector<Program>)> chosen) {
  auto picker = std::make_shared<Picker>();
  picker->chosen = std::move(chosen);
  picker->dialog = named(gtk_dialog_new_with_buttons(T("Choose programs"), parent,
                                                     GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                     T("_Cancel"), GTK_RESPONSE_CANCEL, T("_Add"),
                                                     GTK_RESPONSE_ACCEPT, nullptr),
                         "picker");
  gtk_window_set_default_size(GTK_WINDOW(picker->dialog), 680, 480);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(picker->dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 8);
  gtk_box_set_spacing(GTK_BOX(area), 6);
  picker->search = named(gtk_search_entry_new(), "search");
  gtk_entry_set_placeholder_text(GTK_ENTRY(picker->search), T("Search by name or path"));
  gtk_box_pack_start(GTK_BOX(area), picker->search, FALSE, FALSE, 0);
  picker->store =
      gtk_list_store_new(kCatColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN);
  // The view shows the filter and rows are added to the store below it, so a search typed while
  // the catalogue is loading applies to new rows as well.
  picker->filter = gtk_tree_model_filter_new(GTK_TREE_MODEL(picker->store), nullptr);
  gtk_tree_model_filter_set_visible_func(GTK_TREE_MODEL_FILTER(picker->filter), pickerVisible, picker.get(), nullptr);
  picker->view = named(gtk_tree_view_new_with_model(picker->filter), "catalogue");
  iconColumn(picker->view, T("Program"), kCatIcon, kCatName, false);
  column(picker->view, T("Path"), kCatPath, true);
  // Turns off the tree view's own type-ahead search, since the entry above the list filters by
  // name and path.
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(picker->view), FALSE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(picker->view)), GTK_SELECTION_MULTIPLE);
  gtk_box_pack_start(GTK_BOX(area), scrolled(picker->view), TRUE, TRUE, 0);
  picker->loading = named(gtk_label_new(T("Loading the installed and running programs…")), "catalogue-state");
  gtk_box_pack_start(GTK_BOX(area), picker->loading, FALSE, FALSE, 0);
  // Swapped, so the filter arrives as the first argument and GTK's own refilter function can serve
  // as the handler.
  g_signal_connect_swapped(picker->search, "search-changed", G_CALLBACK(gtk_tree_model_filter_refilter),
                           picker->filter);
  g_signal_connect(picker->dialog, "response", G_CALLBACK(pickerResponse), picker.get());
  // The dialog owns the picker; the catalogue's answer only finds it while
  // the dialog lives.
  g_object_set_data_full(G_OBJECT(picker->dialog), "velnor-picker", new std::shared_ptr<Picker>(picker),
                         [](gpointer data) { delete static_cast<std::shared_ptr<Picker>*>(data); });

  // The dialog is shown before the answer comes. If it is closed first, the weak reference finds
  // nothing and the answer is dropped.
  invoke(ui, kChannel, "applications", nullptr,
         [weakPicker = std::weak_ptr<Picker>(picker)](FlValue* result, const std::string& error) {
           auto picker = weakPicker.lock();
           if (!picker) return;
           if (!error.empty() || !result || fl_value_get_type(result) != FL_VALUE_TYPE_LIST) {
             // An empty error here means that the client answered, but not with a list.
             gtk_label_set_text(GTK_LABEL(picker->loading), error.empty() ? T("No programs were found") : error.c_str());
             return;
           }
           // Read once per answer and then looked up by path, because walking the installed
           // desktop entries for each record would repeat the same work.
           auto entries = desktopEntries();
           for (std::size_t i = 0; i < fl_value_get_length(result); ++i) {
             FlValue* record = fl_value_get_list_value(result, i);
             std::string path = text(record, "path");
             // Rules and the duplicate check in addPrograms go by the path, so a record without
             // one could not be used.
             if (path.empty()) continue;
             // The keys are canonical paths, so a record is matched only if it gives its path in
             // that form; otherwise it keeps the generic icon and an empty id.
             auto entry = entries.find(path);
             std::string iconName = entry != entries.end() ? entry->second.first : kGenericIcon;
             std::string id = entry != entries.end() ? entry->second.second : "";
             // A Flatpak or Snap app's record names its entry's icon and id
             // itself (its path is the app's, not a program's).
             if (!text(record, "icon").empty()) iconName = text(record, "icon");
             // The id ends up in Program::bundleId, from which iconOf later finds the icon again.
             if (!text(record, "bundle_id").empty()) id = text(record, "bundle_id");
             const gboolean folder = text(record, "match_kind") == "directory";
             GtkTreeIter iter;
             gtk_list_store_append(picker->store, &iter);
             gtk_list_store_set(picker->store, &iter, kCatIcon, iconName.c_str(), kCatName,
                                text(record, "name").c_str(), kCatPath, path.c_str(), kCatId, id.c_str(), kCatFolder,
                                folder, -1);
           }
           g_autofree gchar* count = g_strdup_printf(T("%zu programs"), fl_value_get_length(result));
           gtk_label_set_text(GTK_LABEL(picker->loading), count);
         });
  gtk_widget_show_all(picker->dialog);
}

// --- Rule editor -----------------------------------------------------------

enum ProgramColumn { kProgIcon, kProgName, kProgPath, kProgColumns };

// State of one rule dialog, owned by that dialog. The rule is a copy that the dialog's handlers
// change freely; settings.rules sees it only when editorResponse accepts it, so Cancel needs no
// undoing.
struct Editor {
  UiRef ui;
  Rule rule;
  int index = -1;  // the rule edited, or -1 for a new one
  GtkWidget* dialog = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* programsView = nullptr;
  GtkListStore* programs = nullptr;
  GtkWidget* action = nullptr;
  GtkWidget* nodeTag = nullptr;
  GtkWidget* enabled = nullptr;

  ~Editor() { g_clear_object(&programs); }
};

// Rebuilds the list so that row n is rule.programs[n]; the Remove button erases by that index.
void fillPrograms(Editor& editor) {
  gtk_list_store_clear(editor.programs);
  for (const auto& program : editor.rule.programs) {
    GtkTreeIter iter;
    gtk_list_store_append(editor.programs, &iter);
    gtk_list_store_set(editor.programs, &iter, kProgIcon, iconOf(program).c_str(), kProgName, program.name.c_str(),
                       kProgPath, program.path.c_str(), -1);
  }
}

// Adds programs to the edited rule, skipping a path that it already has. The first entry wins:
// adding the same path under another name changes nothing. A message left by an earlier attempt is
// hidden.
void addPrograms(Editor& editor, const std::vector<Program>& programs) {
  for (const auto& program : programs) {
    bool known = std::any_of(editor.rule.programs.begin(), editor.rule.programs.end(),
                             [&](const Program& p) { return p.path == program.path; });
    if (!known) editor.rule.programs.push_back(program);
  }
  fillPrograms(editor);
  gtk_widget_hide(editor.message);
}

void editorError(Editor& editor, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(editor.message), text.c_str());
  gtk_widget_show(editor.message);
}

// Makes the node tag editable for the "node" action alone. GTK returns a null id when nothing is
// selected, so that is tested before the comparison.
void updateActionFields(Editor& editor) {
  const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(editor.action));
  gtk_widget_set_sensitive(editor.nodeTag, id && std::string(id) == "node");
}

// A file or folder the user browsed to becomes a program through the
// channel, which refuses what no rule can name.
void chooseFile(Editor& editor, bool folder) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      folder ? T("Choose a folder") : T("Choose an executable"), GTK_WINDOW(editor.dialog),
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, T("_Cancel"),
      GTK_RESPONSE_CANCEL, T("_Choose"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_widget_set_name(chooser, folder ? "folder-chooser" : "executable-chooser");
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  // Limits the choice to local files, for which the chooser can give a file name in the file
  // system.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // Reaches the shared_ptr that editRule stored on the dialog, since a weak reference cannot be
  // made from the plain Editor.
  auto* held = static_cast<std::shared_ptr<Editor>*>(g_object_get_data(G_OBJECT(editor.dialog), "velnor-editor"));
  g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
    // Locked for the whole handler, so the editor cannot vanish while the chooser is being closed.
    // It is null if the rule dialog has gone already.
    auto editor = static_cast<std::weak_ptr<Editor>*>(data)->lock();
    g_autofree gchar* path =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    // The path is read before this, because the chooser that supplies it is destroyed here.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    auto ui = editor ? editor->ui.lock() : nullptr;
    if (!path || !ui) return;
    invoke(*ui, kChannel, "resolveApplication", argument("path", path),
           [weak = std::weak_ptr<Editor>(editor)](FlValue* result, const std::string& error) {
             auto editor = weak.lock();
             if (!editor) return;
             if (!error.empty()) return editorError(*editor, error);
             // The id stays empty, as a browsed file has no desktop entry attached; iconOf then
             // gives the folder or the generic icon.
             Program program{text(result, "path"), text(result, "name"), "", text(result, "match_kind") == "directory"};
             if (program.path.empty()) return editorError(*editor, T("The client did not describe the program"));
             addPrograms(*editor, {program});
           });
  }), new std::weak_ptr<Editor>(*held), [](gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<Editor>*>(data);
  }, GConnectFlags(0));
  gtk_widget_show(chooser);
}

// Handles Save, Cancel and closing. On Save it reads the fields into the copy, checks it and
// stores it; each path but a failed check ends by destroying the dialog.
void editorResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* editor = static_cast<Editor*>(data);
  auto ui = editor->ui.lock();
  if (response == GTK_RESPONSE_ACCEPT && ui) {
    const gchar* action = gtk_combo_box_get_active_id(GTK_COMBO_BOX(editor->action));
    editor->rule.action = action ? action : "node";
    // A tag typed before switching to another action is dropped here, so a stored tag goes with
    // the "node" action.
    editor->rule.nodeTag = editor->rule.action == "node" ? gtk_entry_get_text(GTK_ENTRY(editor->nodeTag)) : "";
    editor->rule.enabled = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(editor->enabled));
    std::string problem = velnor::ui::RuleProblem(editor->rule);
    if (!problem.empty()) {
      editorError(*editor, T(problem.c_str()));
      // Leaves the dialog open with the message, so that the user can correct the fields. Nothing
      // has reached the settings at this point.
      return;
    }
    int index = editor->index;
    // Covers both cases: an index of -1 for a new rule, or one that no longer fits the list,
    // appends. With three rules the new one gets index 3, which is 4 - 1 after the push.
    if (index >= 0 && index < static_cast<int>(ui->settings.rules.size())) {
      ui->settings.rules[index] = editor->rule;
    } else {
      ui->settings.rules.push_back(editor->rule);
      index = static_cast<int>(ui->settings.rules.size()) - 1;
    }
    save(*ui);
    // Runs even if saving failed, since the list shows the rules in memory and the failure is
    // reported in the window's bar.
    fillRules(*ui);
    selectRule(*ui, index);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Opens the dialog for one rule. The index must be a valid row or -1 for a new rule; it is not
// checked against the upper bound here.
void editRule(Ui& ui, int index) {
  auto editor = std::make_shared<Editor>();
  editor->ui = ui.weak_from_this();
  editor->index = index;
  // A new rule is made from the current settings, with the random source passed in, and joins the
  // list only on Save.
  editor->rule = index >= 0 ? ui.settings.rules[index]
                            : velnor::ui::NewRule(ui.settings, velnor::ui::SecureRandomHex);
  editor->dialog = named(gtk_dialog_new_with_buttons(index >= 0 ? T("Edit rule") : T("New rule"), toplevelOf(ui),
                                                     GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                     T("_Cancel"), GTK_RESPONSE_CANCEL, T("_Save"), GTK_RESPONSE_ACCEPT,
                                                     nullptr),
                         "rule-editor");
  // Makes the dialog the owner. This has to come before the buttons can be used, because the
  // program and file choosers fetch the shared_ptr back from this key.
  g_object_set_data_full(G_OBJECT(editor->dialog), "velnor-editor", new std::shared_ptr<Editor>(editor),
                         [](gpointer data) { delete static_cast<std::shared_ptr<Editor>*>(data); });
  gtk_window_set_default_size(GTK_WINDOW(editor->dialog), 640, 460);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(editor->dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 10);
  gtk_box_set_spacing(GTK_BOX(area), 8);

  editor->message = named(gtk_label_new(""), "rule-message");
  gtk_label_set_line_wrap(GTK_LABEL(editor->message), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(editor->message), "error");
  gtk_box_pack_start(GTK_BOX(area), editor->message, FALSE, FALSE, 0);

  editor->programs = gtk_list_store_new(kProgColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  editor->programsView = named(gtk_tree_view_new_with_model(GTK_TREE_MODEL(editor->programs)), "programs");
  GtkTreeViewColumn* first = gtk_tree_view_column_new();
  gtk_tree_view_column_set_title(first, T("Program or folder"));
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  gtk_tree_view_column_pack_start(first, icon, FALSE);
  gtk_tree_view_column_add_attribute(first, icon, "icon-name", kProgIcon);
  GtkCellRenderer* name = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(first, name, TRUE);
  gtk_tree_view_column_add_attribute(first, name, "text", kProgName);
  gtk_tree_view_append_column(GTK_TREE_VIEW(editor->programsView), first);
  column(editor->programsView, T("Path"), kProgPath, true);
  gtk_box_pack_start(GTK_BOX(area), scrolled(editor->programsView), TRUE, TRUE, 0);

  GtkWidget* programButtons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // The handlers below take the raw pointer, which stays valid as long as the dialog that they
  // belong to.
  Editor* raw = editor.get();
  gtk_box_pack_start(GTK_BOX(programButtons), button(T("_Programs…"), "pick-program", G_CALLBACK(+[](GtkButton*, gpointer data) {
    auto* editor = static_cast<Editor*>(data);
    auto ui = editor->ui.lock();
    if (!ui) return;
    auto* held = static_cast<std::shared_ptr<Editor>*>(g_object_get_data(G_OBJECT(editor->dialog), "velnor-editor"));
    std::weak_ptr<Editor> weak = *held;
    // Holds the editor weakly, so the picker's callback does nothing if the rule dialog was closed
    // in the meantime.
    pickPrograms(*ui, GTK_WINDOW(editor->dialog), [weak](std::vector<Program> programs) {
      if (auto editor = weak.lock()) addPrograms(*editor, programs);
    });
  }), raw), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(programButtons), button(T("_Executable…"), "add-executable", G_CALLBACK(+[](GtkButton*, gpointer data) {
    chooseFile(*static_cast<Editor*>(data), false);
  }), raw), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(programButtons), button(T("_Folder…"), "add-folder", G_CALLBACK(+[](GtkButton*, gpointer data) {
    chooseFile(*static_cast<Editor*>(data), true);
  }), raw), FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(programButtons), button(T("_Remove"), "remove-program", G_CALLBACK(+[](GtkButton*, gpointer data) {
    auto* editor = static_cast<Editor*>(data);
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(editor->programsView)), &model, &iter))
      return;
    g_autoptr(GtkTreePath) path = gtk_tree_model_get_path(model, &iter);
    // The row number is the position in the vector, as fillPrograms appends in order; the refill
    // that follows keeps the two in step.
    editor->rule.programs.erase(editor->rule.programs.begin() + gtk_tree_path_get_indices(path)[0]);
    fillPrograms(*editor);
  }), raw), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), programButtons, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
  editor->action = named(gtk_combo_box_text_new(), "action");
  // The action's id is the combo box row's id, so the stored value does not depend on the
  // translated label or on the order of rows.
  for (const char* action : velnor::ui::kActions)
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(editor->action), action, actionLabel(action));
  // Set before the "changed" handler is connected, because that handler uses the node tag entry,
  // which is created further down.
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(editor->action), editor->rule.action.c_str());
  g_signal_connect_swapped(editor->action, "changed", G_CALLBACK(+[](gpointer data) {
    updateActionFields(*static_cast<Editor*>(data));
  }), raw);
  editor->nodeTag = named(gtk_entry_new(), "node-tag");
  gtk_entry_set_text(GTK_ENTRY(editor->nodeTag), editor->rule.nodeTag.c_str());
  gtk_entry_set_placeholder_text(GTK_ENTRY(editor->nodeTag), T("The core's outbound tag of the node"));
  editor->enabled = named(gtk_check_button_new_with_mnemonic(T("_Enabled")), "enabled");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(editor->enabled), editor->rule.enabled);
  GtkWidget* account = named(gtk_label_new(velnor::ui::MaskedAccount(editor->rule.username).c_str()), "account");
  gtk_widget_set_tooltip_text(account, T("The rule's own SOCKS5 account; the core tells rules apart by it"));
  gtk_widget_set_halign(account, GTK_ALIGN_START);
  struct Row {
    const char* label;
    GtkWidget* widget;
  } rows[] = {{T("Action"), editor->action}, {T("Node tag"), editor->nodeTag}, {T("SOCKS5 account"), account}};
  // Counts grid rows: the three labelled widgets take rows 0 to 2, which leaves 3 for the check
  // box after the loop.
  int top = 0;
  for (const auto& row : rows) {
    GtkWidget* label = gtk_label_new(row.label);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), row.widget);
    gtk_grid_attach(GTK_GRID(grid), label, 0, top, 1, 1);
    gtk_widget_set_hexpand(row.widget, TRUE);
    gtk_grid_attach(GTK_GRID(grid), row.widget, 1, top++, 1, 1);
  }
  gtk_grid_attach(GTK_GRID(grid), editor->enabled, 1, top, 1, 1);
  gtk_box_pack_start(GTK_BOX(area), grid, FALSE, FALSE, 0);

  g_signal_connect(editor->dialog, "response", G_CALLBACK(editorResponse), raw);
  fillPrograms(*editor);
  gtk_widget_show_all(editor->dialog);
  // show_all has just shown the empty message label as well, so it is hidden again until there is
  // something to say.
  gtk_widget_hide(editor->message);
  // Brings the tag entry in line with the action chosen above, which was set before the handler
  // existed.
  updateActionFields(*editor);
}

// --- Status and routing ----------------------------------------------------

std::string ruleName(Ui& ui, const std::string& id) {
  // Describes a rule by its programs as they are now. An id that is no longer among the rules, say
  // after a removal, is shown as it is.
  for (const auto& rule : ui.settings.rules)
    if (rule.id == id) return programsText(rule);
  return id;
}

// Where a diagnosed flow went, in words.
std::string wentTo(FlValue* entry) {
  // The order of the tests matters. A bypass decided by the fallback counts as uncaptured whatever
  // the action says, and a blocked flow is called blocked even when forwarding failed too.
  // Otherwise an action of "node" with tag "a" reads "Core: Through a node «a»".
  std::string action = text(entry, "action");
  std::string reason = text(entry, "decision_reason");
  std::string tag = text(entry, "node_tag");
  if (reason == "fallback_bypass" || action == "bypass") return T("Direct, not captured");
  if (action == "block") return T("Blocked");
  if (reason == "forwarding_failed") return T("Blocked: the core could not be reached");
  std::string out = actionLabel(action);
  // An action without a label is shown by its raw id, so the entry does not lose what the client
  // reported.
  if (out.empty()) out = action;
  if (!tag.empty()) out += " «" + tag + "»";
  return std::string(T("Core: ")) + out;
}

void fillDiagnostics(Ui& ui, FlValue* entries) {
  // Cleared before the check, so a status without a list of diagnostics leaves an empty table and
  // not the old rows.
  gtk_list_store_clear(ui.diagnostics);
  if (!entries || fl_value_get_type(entries) != FL_VALUE_TYPE_LIST) return;
  // The status keeps them oldest first; the newest is wanted on top.
  for (std::size_t n = fl_value_get_length(entries); n > 0; --n) {
    // The loop variable is unsigned and runs one above the index: with three entries it goes 3, 2,
    // 1 and reads 2, 1, 0. Counting the index itself down to zero would wrap around.
    FlValue* entry = fl_value_get_list_value(entries, n - 1);
    std::int64_t ms = integer(entry, "timestamp_ms");
    // Milliseconds are cut to whole seconds, so 1999 becomes 1. GLib returns null for a time it
    // cannot represent, and the time is then left blank.
    g_autoptr(GDateTime) when = g_date_time_new_from_unix_local(ms / 1000);
    g_autofree gchar* time = when ? g_date_time_format(when, "%H:%M:%S") : g_strdup("");
    std::string program = text(entry, "application");
    if (program.empty()) program = T("(unknown program)");
    std::string rule = text(entry, "rule_id");
    // An empty rule id means that no rule matched and the fallback decided.
    rule = rule.empty() ? T("(fallback)") : ruleName(ui, rule);
    std::string error = text(entry, "error");
    // The identity failure is put into words only when the entry has no error of its own, which
    // would say more.
    if (error.empty() && text(entry, "identity_failure") == "socket_owner_unavailable")
      error = T("The program owning the connection could not be identified");
    else if (!error.empty())
      error = ChannelText(error);
    std::string destination = text(entry, "destination") + " (" + text(entry, "protocol") + ")";
    GtkTreeIter iter;
    gtk_list_store_append(ui.diagnostics, &iter);
    gtk_list_store_set(ui.diagnostics, &iter, kDiagTime, time, kDiagProgram, program.c_str(), kDiagRule, rule.c_str(),
                       kDiagWent, wentTo(entry).c_str(), kDiagDestination, destination.c_str(), kDiagError,
                       error.c_str(), -1);
  }
}

// Derives the labels and the sensitivity of the buttons from the status and the busy count. It
// changes no state, so it can be called after any change to either of them.
void followStatus(Ui& ui) {
  const Status& s = ui.status;
  const char* state = T("Not routing");
  // The first match wins, from the most particular state down. An active routing that is both
  // ready and paused reads "Paused", and a missing service is mentioned only when nothing is
  // active, left over or ready.
  if (!s.known) state = T("Asking the client…");
  else if (!s.released && !s.active) state = T("Leftovers of an earlier routing");
  else if (s.active && s.paused) state = T("Paused");
  else if (s.ready) state = T("Routing");
  else if (s.active) state = T("Active, not ready");
  else if (!s.supported) state = T("Not available in this installation");
  gtk_label_set_text(GTK_LABEL(ui.state), state);
  const char* protection = s.protection == "ready"    ? T("System protection: ready")
                           : s.protection == "failed" ? T("System protection: failed")
                                                      : T("System protection: inactive");
  gtk_label_set_text(GTK_LABEL(ui.protection), protection);
  // While an action waits for its answer, or before the first status, all three buttons rest.
  bool idle = ui.busy == 0 && s.known;
  gtk_widget_set_sensitive(ui.activate, idle && !s.active);
  gtk_widget_set_sensitive(ui.pause, idle && s.active);
  gtk_button_set_label(GTK_BUTTON(ui.pause), s.paused ? T("_Resume") : T("_Pause"));
  // Leftovers can be stopped although nothing is active. With active and released both false,
  // Activate and Stop are usable and Pause is not.
  gtk_widget_set_sensitive(ui.stop, idle && (s.active || !s.released));
}

// Takes in a status map; reports its error unless `quiet`.
void takeStatus(Ui& ui, FlValue* map, bool quiet) {
  // Anything but a map, such as an empty result, leaves the last known status as it was.
  if (!map || fl_value_get_type(map) != FL_VALUE_TYPE_MAP) return;
  Status& s = ui.status;
  s.known = true;
  s.supported = boolean(map, "supported", true);
  s.active = boolean(map, "active");
  s.ready = boolean(map, "ready");
  s.paused = boolean(map, "paused");
  s.released = boolean(map, "capture_released", true);
  s.revision = text(map, "revision");
  s.protection = text(map, "system_protection_state");
  std::string error = text(map, "error");
  // The protection's error is considered only when the status has no error of its own, because the
  // bar shows one message.
  if (error.empty()) error = text(map, "system_protection_error");
  // Compared with the previous error before that is replaced below; swapping the two steps would
  // mean that no error is ever shown.
  if (!quiet && !error.empty() && error != s.error) showError(ui, ChannelText(error));
  // A state the client reported in passing (say, leftovers while a stop
  // was under way) is not left on show once the client no longer reports it.
  if (error.empty() && !s.error.empty() && gtk_widget_get_visible(ui.infoBar) &&
      ChannelText(s.error) == gtk_label_get_text(GTK_LABEL(ui.infoText)))
    hideMessage(ui);
  s.error = error;
  FlValue* entries = fl_value_lookup_string(map, "diagnostics");
  fillDiagnostics(ui, entries);
  followStatus(ui);
}

// A user action on the channel: the buttons rest until it is answered.
void act(Ui& ui, const char* method, FlValue* args, std::function<void(Ui&, FlValue*)> then = {}) {
  // Raised before the call, so followStatus disables the buttons at once and a second click cannot
  // start another action.
  ++ui.busy;
  followStatus(ui);
  invoke(ui, kChannel, method, args, [weak = ui.weak_from_this(), then](FlValue* result, const std::string& error) {
    auto ui = weak.lock();
    if (!ui) return;
    // Lowered before the status is applied, since followStatus reads it to free the buttons again.
    --ui->busy;
    if (!error.empty()) {
      showError(*ui, error);
      followStatus(*ui);
      return;
    }
    takeStatus(*ui, result, false);
    // Runs on success only and may start the next action. In route the count goes 1, 0 and back to
    // 1 within this one callback, so the user gets no chance to click between "prepare" and
    // "activate".
    if (then) then(*ui, result);
  });
}

// Prepares the rules under a new revision, then activates or resumes it.
void route(Ui& ui, const char* method) {
  std::string program;
  for (const auto& rule : ui.settings.rules) {
    std::string problem = velnor::ui::RuleProblem(rule);
    // Only enabled rules have to be complete; a faulty one that is switched off does not keep the
    // others from being routed.
    if (rule.enabled && !problem.empty()) {
      showError(ui, programsText(rule) + ": " + T(problem.c_str()));
      return;
    }
  }
  for (const auto& server : ui.settings.nodeServers) {
    // The entry field is saved as typed, without a check, so a malformed server is caught here
    // before anything is sent.
    if (!velnor::ui::ParseEndpoint(server)) {
      showError(ui, std::string(T("Not an address and port: ")) + server);
      return;
    }
  }
  // Done before saving, so that an account created now is stored along with the rules sent to the
  // client.
  velnor::ui::EnsureDefaultAccount(ui.settings, velnor::ui::SecureRandomHex);
  // Stops here if the file cannot be written, or was unreadable at start, so no routing begins
  // with settings that were not stored.
  if (!save(ui)) return;
  hideMessage(ui);
  // Names this set of rules. The same value goes into the snapshot and into the call that follows
  // "prepare", which is how the second call refers to what the first one delivered.
  std::string revision = velnor::ui::SecureRandomHex(32);
  // A new revision needs a node list of its own run.
  std::string snapshot = velnor::ui::SnapshotJson(ui.settings, revision, velnor::ui::SecureRandomHex(16),
                                                  velnor::ui::SecureRandomHex);
  FlValue* args = argument("snapshot", snapshot);
  // Wipes the local text once the argument map has its own copy. It must stay after argument(),
  // which would otherwise copy zeroed bytes.
  explicit_bzero(snapshot.data(), snapshot.size());
  std::string next = method;
  // The second call is made only if the client accepted the first; on an error act shows it and
  // the chain ends.
  act(ui, "prepare", args, [revision, next](Ui& ui, FlValue*) {
    act(ui, next.c_str(), argument("revision", revision));
  });
}

// Timer callback that asks for the status. It returns G_SOURCE_CONTINUE on each path, since
// returning anything else would remove the timer for good.
gboolean poll(gpointer data) {
  auto& ui = uiOf(data);
  GtkWindow* window = toplevelOf(ui);
  // Only while somebody can see it.
  if (ui.polling || !window || !gtk_widget_get_visible(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
  // Allows one poll at a time, so a client that takes longer than a second does not pile up
  // requests. The answer clears it before any of its early returns.
  ui.polling = true;
  invoke(ui, kChannel, "status", nullptr, [weak = ui.weak_from_this()](FlValue* result, const std::string& error) {
    auto ui = weak.lock();
    if (!ui) return;
    ui->polling = false;
    // A poll the client cancelled because a stop overtook it is no failure:
    // the stop's own answer and the next poll tell the state.
    if (error == kCancelledByStop) return;
    // A poll that fails says so once, like any other answer.
    if (!error.empty()) {
      // The text is remembered as the last error, so a client that stays unreachable is reported
      // on the first failed poll and not every second.
      if (error != ui->status.error) showError(*ui, error);
      ui->status.error = error;
      return;
    }
    takeStatus(*ui, result, false);
  });
  return G_SOURCE_CONTINUE;
}

// --- Settings widgets ------------------------------------------------------

void settingsChanged(Ui& ui) {
  // Copies the three widgets into the settings and saves. It is connected to their change signals,
  // so it runs while the user is still typing; the servers may be incomplete at that moment and
  // are therefore not checked here.
  const gchar* fallback = gtk_combo_box_get_active_id(GTK_COMBO_BOX(ui.fallback));
  if (fallback) ui.settings.fallback = fallback;
  // The spin button is limited to 1 to 65535, which fits the 16-bit field.
  ui.settings.port = static_cast<std::uint16_t>(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(ui.port)));
  ui.settings.nodeServers.clear();
  // Splits at each comma and each space, so "a:1, b:2" gives "a:1", an empty piece and "b:2". The
  // loop below drops the empty ones.
  g_auto(GStrv) servers = g_strsplit_set(gtk_entry_get_text(GTK_ENTRY(ui.nodeServers)), ", ", -1);
  for (gchar** s = servers; *s; ++s)
    if (**s) ui.settings.nodeServers.push_back(*s);
  save(ui);
}

void writeCoreConfig(Ui& ui) {
  // The exported file must hold the same accounts as the stored rules, so a missing default
  // account is created and saved first, and a failed save ends the export.
  velnor::ui::EnsureDefaultAccount(ui.settings, velnor::ui::SecureRandomHex);
  if (!save(ui)) return;
  GtkWidget* chooser = gtk_file_chooser_dialog_new(T("Save the core configuration"), toplevelOf(ui),
                                                   GTK_FILE_CHOOSER_ACTION_SAVE, T("_Cancel"), GTK_RESPONSE_CANCEL,
                                                   T("_Save"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_widget_set_name(chooser, "core-config-chooser");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "velnor-core.json");
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
    auto& ui = uiOf(data);
    g_autofree gchar* path =
        response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Null when the user cancelled or closed the chooser.
    if (!path) return;
    std::string error;
    // It holds every account, so it is as private as the rules.
    if (velnor::ui::WritePrivateFile(path, velnor::ui::CoreConfigJson(ui.settings), error)) {
      g_autofree gchar* done = g_strdup_printf(T("The core configuration was written to %s"), path);
      showNotice(ui, done);
    } else {
      showError(ui, std::string(T("The core configuration could not be written: ")) + error);
    }
  }), &ui);
  gtk_widget_show(chooser);
}

// --- Theme -----------------------------------------------------------------

// Dark when the desktop prefers it (GNOME's colour scheme); otherwise the
// GTK theme's own choice stands.
void followColourScheme(GSettings* interface, const gchar*, gpointer) {
  // Also called directly with null for the key and the data, so it must not use either of them.
  g_autofree gchar* scheme = g_settings_get_string(interface, "color-scheme");
  // Sets the preference for the whole application, not only for this window.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               g_strcmp0(scheme, "prefer-dark") == 0, nullptr);
}

void watchColourScheme(GtkWidget* content) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  g_autoptr(GSettingsSchema) schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  // GSettings ends the process when a schema or key is not installed, so both are looked up first.
  // Desktops without them keep the theme's own choice.
  if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) return;
  GSettings* interface = g_settings_new("org.gnome.desktop.interface");
  // Applied once by hand, because the signal reports later changes only.
  followColourScheme(interface, nullptr, nullptr);
  g_signal_connect(interface, "changed::color-scheme", G_CALLBACK(followColourScheme), nullptr);
  // The content keeps the settings object alive, and with it the signal. When the content is
  // freed, both go.
  g_object_set_data_full(G_OBJECT(content), "velnor-interface-settings", interface, g_object_unref);
}

// --- Layout ----------------------------------------------------------------

GtkWidget* rulesPage(Ui& ui) {
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(page), 10);

  ui.rules = gtk_list_store_new(kRuleColumns, G_TYPE_BOOLEAN, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  ui.rulesView = named(gtk_tree_view_new_with_model(GTK_TREE_MODEL(ui.rules)), "rules");
  GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
  g_signal_connect(toggle, "toggled", G_CALLBACK(+[](GtkCellRendererToggle*, gchar* path, gpointer data) {
    auto& ui = uiOf(data);
    // GTK passes the row as a path string; in a flat list this is one number, so "2" means the
    // third rule.
    int index = atoi(path);
    if (index < 0 || index >= static_cast<int>(ui.settings.rules.size())) return;
    ui.settings.rules[index].enabled = !ui.settings.rules[index].enabled;
    save(ui);
    // The renderer does not change the store by itself, so the new tick appears through this
    // refill.
    fillRules(ui);
    selectRule(ui, index);
  }), &ui);
  gtk_tree_view_append_column(GTK_TREE_VIEW(ui.rulesView),
                              gtk_tree_view_column_new_with_attributes(T("On"), toggle, "active", kRuleEnabled, nullptr));
  iconColumn(ui.rulesView, T("Programs"), kRuleIcon, kRulePrograms, true);
  column(ui.rulesView, T("Action"), kRuleAction);
  column(ui.rulesView, T("Account"), kRuleAccount);
  // Sent on a double click or the Enter key, which open the same editor as the Edit button.
  g_signal_connect(ui.rulesView, "row-activated", G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer data) {
    editRule(uiOf(data), gtk_tree_path_get_indices(path)[0]);
  }), &ui);
  gtk_box_pack_start(GTK_BOX(page), scrolled(ui.rulesView), TRUE, TRUE, 0);

  GtkWidget* tools = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  auto* data = &ui;
  gtk_box_pack_start(GTK_BOX(tools), button(T("_Add rule…"), "add-rule", G_CALLBACK(+[](GtkButton*, gpointer d) {
    editRule(uiOf(d), -1);
  }), data), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(tools), button(T("_Edit…"), "edit-rule", G_CALLBACK(+[](GtkButton*, gpointer d) {
    int index = selectedRule(uiOf(d));
    if (index >= 0) editRule(uiOf(d), index);
  }), data), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(tools), button(T("Enable/_disable"), "toggle-rule", G_CALLBACK(+[](GtkButton*, gpointer d) {
    auto& ui = uiOf(d);
    int index = selectedRule(ui);
    if (index < 0) return;
    ui.settings.rules[index].enabled = !ui.settings.rules[index].enabled;
    save(ui);
    fillRules(ui);
    selectRule(ui, index);
  }), data), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(tools), button(T("_Remove"), "remove-rule", G_CALLBACK(+[](GtkButton*, gpointer d) {
    auto& ui = uiOf(d);
    int index = selectedRule(ui);
    if (index < 0) return;
    ui.settings.rules.erase(ui.settings.rules.begin() + index);
    save(ui);
    fillRules(ui);
    // Selects the rule that moved up into the gap, or the new last one. Removing index 2 of three
    // gives min(2, 1) = 1; removing the only rule gives min(0, -1) = -1, which selectRule ignores.
    selectRule(ui, std::min(index, static_cast<int>(ui.settings.rules.size()) - 1));
  }), data), FALSE, FALSE, 0);
  // Swaps the selected rule with its neighbour and lets the selection follow it. The first rule
  // moved up gives -1 and the last moved down gives the list's size, and both are refused. Without
  // a selection index is -1, and moving down would give 0, so index is tested as well.
  auto move = [](Ui& ui, int by) {
    int index = selectedRule(ui);
    int to = index + by;
    if (index < 0 || to < 0 || to >= static_cast<int>(ui.settings.rules.size())) return;
    std::swap(ui.settings.rules[index], ui.settings.rules[to]);
    save(ui);
    fillRules(ui);
    selectRule(ui, to);
  };
  // Static, because the button handlers are plain function pointers that cannot capture a local
  // variable.
  static decltype(move) mover = move;
  gtk_box_pack_start(GTK_BOX(tools), button(T("_Up"), "rule-up", G_CALLBACK(+[](GtkButton*, gpointer d) {
    mover(uiOf(d), -1);
  }), data), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(tools), button(T("Do_wn"), "rule-down", G_CALLBACK(+[](GtkButton*, gpointer d) {
    mover(uiOf(d), 1);
  }), data), FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(tools), button(T("_Core configuration…"), "core-config", G_CALLBACK(+[](GtkButton*, gpointer d) {
    writeCoreConfig(uiOf(d));
  }), data), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), tools, FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
  ui.fallback = named(gtk_combo_box_text_new(), "fallback");
  for (const char* fallback : velnor::ui::kFallbacks)
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(ui.fallback), fallback, actionLabel(fallback));
  // The range keeps 0 out and bounds the value that settingsChanged narrows to 16 bits.
  ui.port = named(gtk_spin_button_new_with_range(1, 65535, 1), "port");
  ui.nodeServers = named(gtk_entry_new(), "node-servers");
  gtk_entry_set_placeholder_text(GTK_ENTRY(ui.nodeServers), T("203.0.113.7:443, [2001:db8::5]:8443"));
  gtk_widget_set_tooltip_text(ui.nodeServers,
                              T("Addresses and ports of the VPN's node servers; the core's own connections to them "
                                "are never captured"));
  struct Row {
    const char* label;
    GtkWidget* widget;
  } rows[] = {{T("Other programs"), ui.fallback},
              {T("Core SOCKS5 port on 127.0.0.1"), ui.port},
              {T("VPN node servers"), ui.nodeServers}};
  int top = 0;
  for (const auto& row : rows) {
    GtkWidget* label = gtk_label_new(row.label);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), row.widget);
    gtk_grid_attach(GTK_GRID(grid), label, 0, top, 1, 1);
    gtk_widget_set_hexpand(row.widget, TRUE);
    gtk_grid_attach(GTK_GRID(grid), row.widget, 1, top++, 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(page), grid, FALSE, FALSE, 0);
  return page;
}

// Builds the page with the state, the three actions and the diagnostics. The labels start empty,
// and followStatus gives them their text.
GtkWidget* routingPage(Ui& ui) {
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(page), 10);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* labels = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  ui.state = named(gtk_label_new(""), "state");
  gtk_style_context_add_class(gtk_widget_get_style_context(ui.state), "title");
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(bold, pango_attr_scale_new(1.3));
  gtk_label_set_attributes(GTK_LABEL(ui.state), bold);
  // The label holds its own reference to the attributes, so the local one is dropped.
  pango_attr_list_unref(bold);
  gtk_widget_set_halign(ui.state, GTK_ALIGN_START);
  ui.protection = named(gtk_label_new(""), "protection");
  gtk_widget_set_halign(ui.protection, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(labels), ui.state, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(labels), ui.protection, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(top), labels, TRUE, TRUE, 0);
  ui.activate = button(T("_Activate"), "activate", G_CALLBACK(+[](GtkButton*, gpointer d) {
    route(uiOf(d), "activate");
  }), &ui);
  gtk_style_context_add_class(gtk_widget_get_style_context(ui.activate), "suggested-action");
  ui.pause = button(T("_Pause"), "pause", G_CALLBACK(+[](GtkButton*, gpointer d) {
    auto& ui = uiOf(d);
    // One button for both directions. Resuming goes through route, so rules edited during the
    // pause are prepared under a new revision, while pausing needs no rules and is a single call.
    if (ui.status.paused)
      route(ui, "resume");
    else
      act(ui, "pause", nullptr);
  }), &ui);
  ui.stop = button(T("_Stop"), "stop", G_CALLBACK(+[](GtkButton*, gpointer d) { act(uiOf(d), "stop", nullptr); }), &ui);
  gtk_style_context_add_class(gtk_widget_get_style_context(ui.stop), "destructive-action");
  for (GtkWidget* b : {ui.activate, ui.pause, ui.stop}) gtk_box_pack_start(GTK_BOX(top), b, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), top, FALSE, FALSE, 0);

  // Kept in the Ui because fillDiagnostics refills it with each status; the view itself is not
  // needed later.
  ui.diagnostics = gtk_list_store_new(kDiagColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                      G_TYPE_STRING, G_TYPE_STRING);
  GtkWidget* view = named(gtk_tree_view_new_with_model(GTK_TREE_MODEL(ui.diagnostics)), "diagnostics");
  column(view, T("Time"), kDiagTime);
  column(view, T("Program"), kDiagProgram, true);
  column(view, T("Rule"), kDiagRule);
  column(view, T("Went"), kDiagWent);
  column(view, T("Destination"), kDiagDestination);
  column(view, T("Error"), kDiagError, true);
  gtk_box_pack_start(GTK_BOX(page), scrolled(view), TRUE, TRUE, 0);
  return page;
}

// Drops the content's reference, not necessarily the Ui itself: an answer being handled at that
// moment holds a reference of its own until it is done.
void freeUi(gpointer data) { delete static_cast<std::shared_ptr<Ui>*>(data); }

}  // namespace

// Creates the content for one window and returns it with GTK's floating reference, which the
// container it is added to takes over. The engine is held weakly, so the content does not keep it
// alive. The order inside matters: translations, ownership, widgets, stored settings, change
// signals, and the timer last.
GtkWidget* velnor_ui_window_new(FlEngine* engine, const char* localeDir) {
  // Comes before any widget is built, since labels get their text when they are created.
  velnor::ui::BindTranslations(localeDir);
  auto ui = std::make_shared<Ui>();
  g_weak_ref_set(&ui->engine, engine);
  ui->settingsPath = velnor::ui::SettingsPath();

  ui->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // From here the content owns the Ui. The Ui refers back by a plain pointer, so the two do not
  // keep each other alive, and the local reference simply ends with this function.
  g_object_set_data_full(G_OBJECT(ui->content), kStateKey, new std::shared_ptr<Ui>(ui), freeUi);
  ui->infoBar = named(gtk_info_bar_new(), "info-bar");
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(ui->infoBar), TRUE);
  ui->infoText = named(gtk_label_new(""), "info-text");
  gtk_label_set_line_wrap(GTK_LABEL(ui->infoText), TRUE);
  gtk_label_set_selectable(GTK_LABEL(ui->infoText), TRUE);
  gtk_widget_set_halign(ui->infoText, GTK_ALIGN_START);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(ui->infoBar))), ui->infoText);
  g_signal_connect(ui->infoBar, "response", G_CALLBACK(+[](GtkInfoBar* bar, int, gpointer) {
    gtk_widget_hide(GTK_WIDGET(bar));
  }), nullptr);
  gtk_box_pack_start(GTK_BOX(ui->content), ui->infoBar, FALSE, FALSE, 0);

  GtkWidget* notebook = named(gtk_notebook_new(), "pages");
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), rulesPage(*ui), gtk_label_new(T("Rules")));
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), routingPage(*ui), gtk_label_new(T("Routing")));
  gtk_box_pack_start(GTK_BOX(ui->content), notebook, TRUE, TRUE, 0);
  gtk_widget_show_all(ui->content);
  // Hidden again after show_all, and before the settings are loaded, so that an error from loading
  // stays visible.
  gtk_widget_hide(ui->infoBar);

  std::string error;
  // Loaded after the pages exist, because both outcomes write to widgets: the rules go into the
  // list and an error into the bar.
  if (auto stored = velnor::ui::LoadSettings(ui->settingsPath, error)) {
    ui->settings = std::move(*stored);
  } else {
    // The window then works on default settings, which save refuses to write over the file that
    // could not be read.
    ui->settingsUsable = false;
    showError(*ui, std::string(T("The stored rules could not be read: ")) + error);
  }
  fillRules(*ui);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(ui->fallback), ui->settings.fallback.c_str());
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(ui->port), ui->settings.port);
  std::string servers;
  // Joined with a comma and a space, a form that settingsChanged splits back into the same list.
  for (const auto& server : ui->settings.nodeServers) servers += (servers.empty() ? "" : ", ") + server;
  gtk_entry_set_text(GTK_ENTRY(ui->nodeServers), servers.c_str());
  // Connected after the values are in, so restoring them saves nothing.
  for (auto [widget, signal] : {std::pair{ui->fallback, "changed"}, std::pair{ui->port, "value-changed"},
                                std::pair{ui->nodeServers, "changed"}})
    g_signal_connect_swapped(widget, signal, G_CALLBACK(+[](gpointer d) { settingsChanged(uiOf(d)); }), ui.get());
  // No status has arrived yet, so this shows that the client is being asked and keeps the three
  // routing buttons insensitive.
  followStatus(*ui);
  watchColourScheme(ui->content);

  poll(ui.get());
  // The id is kept so that the destructor can remove the timer, which holds no reference to the
  // Ui.
  ui->pollSource = g_timeout_add_seconds(1, poll, ui.get());
  return ui->content;
}
