// The client's own window, in-process as the session's user on the private
// X server, with the real app-traffic bridge behind its channel: the test
// works the window the way a person does (buttons, dialogs, the picker's
// search) by the names the window gives its widgets, and photographs the
// main states for the documentation.
#include <gtest/gtest.h>

#include <flutter_linux/flutter_linux.h>
#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <libintl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runner/bridge.h"
#include "runner/generated_plugin_registrant.h"
#include "settings.h"
#include "store.h"
#include "tests/runner/gui_session.h"
#include "tests/runner/ui_call_support.h"
#include "tests/runner/window_under_test.h"
#include "tests/runner/window_widgets.h"
#include "tests/runner/x11_probe.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velnor::test::iterateUntil;
using velnor::test::gui::cell;
using velnor::test::gui::findIn;
using velnor::test::gui::rows;
using velnor::test::gui::session;

// Upper bound in milliseconds for one wait. It is spent in full only when the awaited condition
// never comes true, so raising it slows failing runs and not passing ones.
constexpr int kPatience = 15000;

// Looks a widget up by name while the main loop runs, for dialogs that appear some time after a
// click. The result can be null once the limit has passed, so callers check it before use.
GtkWidget* waitFor(const std::string& name) { return velnor::test::gui::waitFor(name, kPatience); }

// A file that cannot be opened reads as an empty string, which json::parse then rejects with an
// exception, so a missing file still fails the test that reads it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window under test: the view with its engine, the registered plug-ins
// and the bridge, as the shell puts them together.
class UiWindowTest : public velnor::test::gui::WindowUnderTest {
 protected:
  // Only prepares the surroundings and opens no window, so that a test can still store rules and
  // set LANGUAGE before it calls open() or openScripted().
  void SetUp() override {
    // One test per process: GLib reads the configuration folder once.
    config = session().user.home + "/config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The tests and the window meet in this one file: rules saved here beforehand must show up in
    // the window, and what the window changes is read back from here.
    rules = config + "/velnor-desktop/rules.json";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // The bridge comes after the window because it needs both the engine's messenger and the window.
  // This and the other helpers that use ASSERT_ macros must return void, since a failed ASSERT_ is
  // a plain return from the function it stands in.
  void open() {
    FlView* view = openWindow();
    bridge = std::make_unique<app_traffic::Bridge>(fl_engine_get_binary_messenger(fl_view_get_engine(view)), window);
    // The UI itself asks the window manager plug-in to show the window.
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }, kPatience));
    // Its first status arrives from the bridge.
    const std::string asking = dgettext("velnor-desktop", "Asking the client…");
    // The waiting text is looked up in the same catalogue and language as the window's own, so the
    // wait also works in the Chinese run. Compared with the English literal, the Chinese waiting
    // text would already pass for a status.
    ASSERT_TRUE(iterateUntil([&] { return label("state") != asking && !label("state").empty(); }, kPatience))
        << label("state");
  }

  void showPage(int page) {
    // Pages count from 0. The tests that activate go to page 1 first, while those that work on the
    // rules list stay on the page the window opens with.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(widget("pages")), page);
  }

  // Saves what `top` shows as PNG in the test's artefacts folder.
  void photograph(GtkWidget* top, const std::string& name) {
    // The condition is never true, so this simply runs the main loop for 400 ms and lets pending
    // layout and drawing happen before the picture is taken.
    iterateUntil([] { return false; }, 400);
    // The picture is read over a second connection to the X server. The sync makes the server
    // finish what GDK has sent on its own connection first; otherwise the picture could show an
    // earlier state.
    gdk_display_sync(gdk_display_get_default());
    velnor::test::gui::XConnection x(session().display);
    std::string path = std::string(VELNOR_UI_SCREENSHOTS) + "/" + name;
    EXPECT_GT(x.screenshot(GDK_WINDOW_XID(gtk_widget_get_window(top)), path), 20) << path;
  }

  // Writes through the client's own store code, so the file has the form the window expects. Tests
  // call it before opening the window, which is to show these rules from the start.
  void saveRules(const velnor::ui::Settings& settings) {
    std::string error;
    ASSERT_TRUE(velnor::ui::SaveSettings(rules, settings, error)) << error;
  }

  std::string config;
  std::string rules;
};

// One rule for each action, in the order node, direct, block, and only the node rule has a tag.
// Ids and accounts are random, so tests take them from the returned settings instead of expecting
// fixed values.
velnor::ui::Settings threeRules() {
  velnor::ui::Settings settings;
  velnor::ui::EnsureDefaultAccount(settings, velnor::ui::SecureRandomHex);
  struct {
    const char* path;
    const char* action;
    const char* tag;
  } made[] = {{"/usr/bin/curl", "node", "tokyo"}, {"/usr/bin/wget", "direct", ""}, {"/usr/bin/ssh", "block", ""}};
  for (const auto& m : made) {
    auto rule = velnor::ui::NewRule(settings, velnor::ui::SecureRandomHex);
    // The program's display name is the last part of its path: /usr/bin/curl becomes "curl", the
    // text the tests later look for in the rules list and in the flow table.
    rule.programs = {{m.path, fs::path(m.path).filename().string(), "", false}};
    rule.action = m.action;
    rule.nodeTag = m.tag;
    settings.rules.push_back(rule);
  }
  return settings;
}

// Follows one rule all the way: picked in the picker, completed in the editor, stored in the rules
// file, and written out as a core configuration. The username read from the rules file is what
// ties the later checks together.
TEST_F(UiWindowTest, AddsARuleForAProgramFromThePickerAndKeepsItPrivately) {
  open();
  click(widget("add-rule"));
  GtkWidget* editor = waitFor("rule-editor");
  ASSERT_NE(editor, nullptr);
  click(findIn(editor, "pick-program"));
  GtkWidget* picker = waitFor("picker");
  ASSERT_NE(picker, nullptr);
  GtkWidget* catalogue = findIn(picker, "catalogue");
  // The session's bus daemon runs as this user, so the catalogue lists it.
  ASSERT_TRUE(iterateUntil([&] { return rows(catalogue) > 0; }, kPatience));
  gtk_entry_set_text(GTK_ENTRY(findIn(picker, "search")), "dbus-daemon");
  // Waiting for exactly one row, and not just for fewer, makes row 0 unambiguous: the path check
  // and the selection of the first row below both depend on it.
  ASSERT_TRUE(iterateUntil([&] { return rows(catalogue) == 1; }, kPatience)) << rows(catalogue);
  EXPECT_EQ(cell(catalogue, 0, 2), "/usr/bin/dbus-daemon");
  photograph(picker, "ui-picker.png");
  g_autoptr(GtkTreePath) first = gtk_tree_path_new_first();
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(catalogue)), first);
  // Emits the response signal directly, as the dialog's accept button would, so the test does not
  // depend on where that button is or what it says.
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);

  GtkWidget* programs = findIn(editor, "programs");
  ASSERT_TRUE(iterateUntil([&] { return rows(programs) == 1; }, kPatience));
  EXPECT_EQ(cell(programs, 0, 2), "/usr/bin/dbus-daemon");
  // A node rule without its tag is not taken.
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(findIn(editor, "action")), "node");
  // The handlers run before gtk_dialog_response returns, so the message can be checked without
  // waiting. The refused editor has to stay open: the same pointer is used to enter the tag and
  // accept again.
  gtk_dialog_response(GTK_DIALOG(editor), GTK_RESPONSE_ACCEPT);
  GtkWidget* message = findIn(editor, "rule-message");
  EXPECT_TRUE(gtk_widget_get_visible(message));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(message)), "Give the node tag");
  gtk_entry_set_text(GTK_ENTRY(findIn(editor, "node-tag")), "tokyo");
  // Read before the second accept, because the editor may be gone afterwards. The username it is
  // compared with is known only later, from the stored file.
  std::string shownAccount = gtk_label_get_text(GTK_LABEL(findIn(editor, "account")));
  gtk_dialog_response(GTK_DIALOG(editor), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterateUntil([&] { return rows(widget("rules")) == 1; }, kPatience));

  // Kept in the user's configuration folder, for the user alone.
  struct stat st {};
  ASSERT_EQ(::stat(rules.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits along
  // with the permissions, so any of those being set would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  json stored = json::parse(readFile(rules));
  ASSERT_EQ(stored["rules"].size(), 1u);
  const json& rule = stored["rules"][0];
  EXPECT_EQ(rule["action"], "node");
  EXPECT_EQ(rule["node_tag"], "tokyo");
  EXPECT_EQ(rule["programs"][0]["path"], "/usr/bin/dbus-daemon");
  std::string username = rule["username"];
  EXPECT_EQ(username.size(), 64u);
  EXPECT_EQ(std::string(rule["password"]).size(), 64u);
  // The account is never shown whole.
  EXPECT_EQ(shownAccount.find(username), std::string::npos);
  // Stricter than the check on the editor: in the list even the first 12 characters of the
  // username must not appear, whereas the editor is only checked for the whole name.
  EXPECT_EQ(cell(widget("rules"), 0, 4).find(username.substr(0, 12)), std::string::npos);

  // The core configuration carries the rule's account to the node's outbound.
  click(widget("core-config"));
  GtkWidget* chooser = waitFor("core-config-chooser");
  ASSERT_NE(chooser, nullptr);
  std::string core = session().user.home + "/velnor-core.json";
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), session().user.home.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "velnor-core.json");
  // The chooser takes the folder in from the main loop.
  ASSERT_TRUE(iterateUntil([&] {
    g_autofree gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    // The name is null as long as the chooser has no complete path, and comparing a std::string
    // with a null pointer is undefined, so the null check has to come first.
    return chosen && core == chosen;
  }, kPatience));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterateUntil([&] { return fs::exists(core); }, kPatience)) << label("info-text");
  ASSERT_EQ(::stat(core.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  json config = json::parse(readFile(core));
  bool routed = false;
  // The user field is compared with an array of exactly one name, so a routing rule that sent
  // several accounts to tokyo would not count. Where the rule stands among the others is not
  // checked.
  for (const auto& r : config["routing"]["rules"])
    routed = routed || (r["outboundTag"] == "tokyo" && r["user"] == json::array({username}));
  EXPECT_TRUE(routed) << config.dump(2);
  // With -test the core only loads the configuration and exits, so status 0 means that v2ray
  // itself accepts the file, without any port being opened.
  EXPECT_EQ(velnor::test::run({"/usr/bin/v2ray", "-test", "-config", core}).status, 0);
  EXPECT_NE(label("info-text").find("velnor-core.json"), std::string::npos) << label("info-text");
}

// The file is read back straight after each click, without a wait, so the window has to save
// within the click itself. A save put off to a later turn of the main loop would fail here.
TEST_F(UiWindowTest, RestoresRulesAndReordersTogglesAndRemovesThem) {
  velnor::ui::Settings settings = threeRules();
  saveRules(settings);
  open();
  GtkWidget* list = widget("rules");
  ASSERT_EQ(rows(list), 3);
  EXPECT_EQ(cell(list, 0, 2), "curl");
  EXPECT_EQ(cell(list, 0, 3), "Through a node «tokyo»");
  EXPECT_EQ(cell(list, 2, 3), "Blocked");
  photograph(GTK_WIDGET(window), "ui-rules.png");

  // Reads the stored order afresh on each call and marks disabled rules, so one comparison covers
  // both order and state: a disabled c in front of a and b gives "c off", "a", "b", with the real
  // ids in place of the letters.
  auto storedIds = [&] {
    std::string error;
    auto back = velnor::ui::LoadSettings(rules, error);
    std::vector<std::string> ids;
    for (const auto& r : back->rules) ids.push_back(r.id + (r.enabled ? "" : " off"));
    return ids;
  };
  const std::string a = settings.rules[0].id, b = settings.rules[1].id, c = settings.rules[2].id;
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
  g_autoptr(GtkTreePath) last = gtk_tree_path_new_from_indices(2, -1);
  // The row is selected once only, so the selection must travel with the rule. From a b c, two
  // moves up give c a b, the third changes nothing, then c is switched off, moved down to a c b,
  // and removed, leaving a b.
  gtk_tree_selection_select_path(selection, last);
  click(widget("rule-up"));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{a, c, b}));
  click(widget("rule-up"));
  click(widget("rule-up"));  // already first: nothing moves
  EXPECT_EQ(storedIds(), (std::vector<std::string>{c, a, b}));
  click(widget("toggle-rule"));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{c + " off", a, b}));
  click(widget("rule-down"));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{a, c + " off", b}));
  click(widget("remove-rule"));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(rows(list), 2);

  // The port and the fallback are kept as well; the accounts never change.
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(widget("port")), 20808);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(widget("fallback")), "block");
  std::string error;
  auto back = velnor::ui::LoadSettings(rules, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->port, 20808);
  EXPECT_EQ(back->fallback, "block");
  // Index 0 means the same rule on both sides: with c removed, a is first again, as it was in the
  // settings saved at the start.
  EXPECT_EQ(back->rules[0].username, settings.rules[0].username);
  EXPECT_EQ(back->rules[0].password, settings.rules[0].password);
  EXPECT_EQ(back->defaultUsername, settings.defaultUsername);
}

// The channel's failure reaches the info bar with its text, in the
// session's language; the buttons follow the status the channel reports.
struct ErrorCase {
  // Value for the LANGUAGE variable; it also decides the name of the test and whether a picture is
  // taken. The other fields are the texts expected in that language.
  const char* language;
  const char* activate;
  const char* state;
  const char* error;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside ErrorCase.
// Without it a failing case would be printed as the raw bytes of its pointers.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.language; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UiWindowLanguage : public UiWindowTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(UiWindowLanguage, AnActivationTheClientCannotDoShowsItsReason) {
  ::setenv("LANGUAGE", GetParam().language, 1);
  saveRules(threeRules());
  open();
  showPage(1);
  GtkWidget* activate = widget("activate");
  // GTK returns the label with its mnemonic underscore, which is why the expected texts contain
  // "_Activate" and "(_A)" although the window shows no underscore as such.
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(activate)), GetParam().activate);
  EXPECT_EQ(label("state"), GetParam().state);
  EXPECT_TRUE(gtk_widget_is_sensitive(activate));
  EXPECT_FALSE(gtk_widget_is_sensitive(widget("pause")));
  EXPECT_FALSE(gtk_widget_is_sensitive(widget("stop")));
  EXPECT_FALSE(gtk_widget_get_visible(widget("info-bar")));
  // No helper is installed beside this program, so the client refuses.
  click(activate);
  EXPECT_FALSE(gtk_widget_is_sensitive(activate)) << "resting while the channel answers";
  ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(widget("info-bar")); }, kPatience));
  EXPECT_EQ(label("info-text"), GetParam().error);
  ASSERT_TRUE(iterateUntil([&] { return gtk_widget_is_sensitive(activate); }, kPatience));
  // The file name is the same for every language, so a second picture would overwrite the first.
  if (std::string(GetParam().language) == "en") photograph(GTK_WIDGET(window), "ui-error.png");
}

// The texts are compared whole, so a changed message or translation in the client has to be
// changed here as well.
INSTANTIATE_TEST_SUITE_P(
    Languages, UiWindowLanguage,
    ::testing::Values(
        ErrorCase{"en", "_Activate", "Not available in this installation",
                  "pkexec or the application routing helper is missing here; start the client as a regular user"},
        ErrorCase{"zh_CN", "启用分流(_A)", "当前安装不支持应用分流",
                  "当前环境缺少 pkexec 或应用分流辅助程序，请以普通用户启动客户端"}),
    [](const auto& info) { return std::string(info.param.language) == "en" ? "English" : "SimplifiedChinese"; });

// --- The window against a scripted client ------------------------------------
//
// The live view needs a helper that routes, which this kernel cannot host;
// here the test plays the client's end of the channel with status maps of
// the helper's shape, and checks what the window asks and shows.

FlValue* toValue(const json& j) {
  // Builds the value recursively. The _take calls hand each child over to its container, so the
  // caller releases only the outermost value. Integers go through 64 bits, which millisecond
  // timestamps such as 1766032800000 need; null and floating-point numbers both end up as null.
  switch (j.type()) {
    case json::value_t::boolean:
      return fl_value_new_bool(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fl_value_new_int(j.get<int64_t>());
    case json::value_t::string:
      return fl_value_new_string(j.get<std::string>().c_str());
    case json::value_t::array: {
      FlValue* list = fl_value_new_list();
      for (const auto& e : j) fl_value_append_take(list, toValue(e));
      return list;
    }
    case json::value_t::object: {
      FlValue* map = fl_value_new_map();
      for (const auto& [k, v] : j.items()) fl_value_set_string_take(map, k.c_str(), toValue(v));
      return map;
    }
    default:
      return fl_value_new_null();
  }
}

// Missing arguments, arguments that are not a map, an absent key and a value that is not a string
// all give an empty string, so callers need no checks of their own before comparing.
std::string argumentOf(FlMethodCall* call, const char* key) {
  FlValue* args = fl_method_call_get_args(call);
  FlValue* value = args && fl_value_get_type(args) == FL_VALUE_TYPE_MAP ? fl_value_lookup_string(args, key) : nullptr;
  return value && fl_value_get_type(value) == FL_VALUE_TYPE_STRING ? fl_value_get_string(value) : "";
}

// A small state machine: a command changes the status map and gets the changed map as its reply,
// and later polls return the same map. Tests edit the fields directly between turns of the main
// loop, which is also where calls are answered, so no locking is needed.
struct ScriptedClient {
  json status = {{"supported", true}, {"ready", false},    {"active", false},
                 {"capture_released", true}, {"paused", false}, {"revision", ""}};
  // Polls are counted in statusCalls and never listed here. Their number depends on timing, so
  // they would shift the positions at which the tests expect each command.
  std::vector<std::pair<std::string, std::string>> calls;  // method, argument
  std::string prepared;                                   // revision of the last snapshot
  json snapshot;
  int statusCalls = 0;
  std::string statusError;  // answered to status calls instead of the status when set
  json diagnostics = json::array();

  // Each call must get exactly one response, hence the return after every error. An error leaves
  // the status as it was.
  void answer(FlMethodCall* call) {
    std::string method = fl_method_call_get_name(call);
    if (method == "status") {
      // Counted before the error is considered, so failing polls count too; the test of cancelled
      // polls waits on this number.
      ++statusCalls;
      if (!statusError.empty()) {
        fl_method_call_respond_error(call, "app_traffic", statusError.c_str(), nullptr, nullptr);
        return;
      }
    } else if (method == "prepare") {
      calls.emplace_back(method, "");
      snapshot = json::parse(argumentOf(call, "snapshot"));
      prepared = snapshot["revision"];
    } else if (method == "activate" || method == "resume") {
      std::string revision = argumentOf(call, "revision");
      calls.emplace_back(method, revision);
      // Only the revision of the latest prepare is accepted. The call has been recorded by then,
      // so a refused activation still shows up in calls.
      if (revision != prepared) {
        fl_method_call_respond_error(call, "app_traffic", "capture revision is not prepared", nullptr, nullptr);
        return;
      }
      // Merges into the existing map, so keys not named here, such as supported, survive. The
      // diagnostics are copied at this moment; a test has to fill them in before it activates.
      status.update({{"active", true}, {"ready", true}, {"paused", false}, {"capture_released", false},
                     {"revision", revision}, {"system_protection_state", "ready"}, {"diagnostics", diagnostics}});
    } else if (method == "pause") {
      calls.emplace_back(method, "");
      // Active, revision and diagnostics stay as they were: a paused client still holds its
      // capture.
      status.update({{"ready", false}, {"paused", true}});
    } else if (method == "stop") {
      calls.emplace_back(method, "");
      // Replaces the whole map instead of merging, so the diagnostics and any error a test had put
      // in are gone after a stop.
      status = {{"supported", true}, {"ready", false}, {"active", false}, {"capture_released", true},
                {"paused", false}, {"revision", ""}, {"system_protection_state", "inactive"}};
    } else {
      fl_method_call_respond_not_implemented(call, nullptr);
      return;
    }
    g_autoptr(FlValue) result = toValue(status);
    fl_method_call_respond_success(call, result, nullptr);
  }
};

class UiWindowScriptedTest : public UiWindowTest {
 protected:
  // Takes the bridge's place by handling the same channel name on the same messenger. The handler
  // is set before the main loop next runs, so the window's first status call already reaches the
  // script. The final wait compares with English text, so tests set LANGUAGE to "en" beforehand.
  void openScripted() {
    FlView* view = openWindow();
    g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
    channel = fl_method_channel_new(fl_engine_get_binary_messenger(fl_view_get_engine(view)), "velnor/app-traffic",
                                    FL_METHOD_CODEC(codec));
    // The callback gets a bare pointer to the fixture's client and no destroy function, as the
    // fixture owns it. The client therefore has to outlive the channel, which TearDown releases.
    fl_method_channel_set_method_call_handler(channel, [](FlMethodChannel*, FlMethodCall* call, gpointer data) {
      static_cast<ScriptedClient*>(data)->answer(call);
    }, &client, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }, kPatience));
    ASSERT_TRUE(iterateUntil([&] { return label("state") == "Not routing"; }, kPatience)) << label("state");
  }
  void TearDown() override {
    // The window goes first, so that nothing is left to poll when the channel is released.
    // Clearing the pointer keeps the base class from meeting a destroyed window, and
    // g_clear_object accepts a channel that was never made.
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
    window = nullptr;
    g_clear_object(&channel);
    UiWindowTest::TearDown();
  }
  // GTK counts the parents too: a widget inside an insensitive container is reported as
  // insensitive even if its own flag is set.
  bool sensitive(const char* name) { return gtk_widget_is_sensitive(widget(name)); }

  ScriptedClient client;
  FlMethodChannel* channel = nullptr;
};

TEST_F(UiWindowScriptedTest, FollowsTheStatusThroughActivatePauseResumeAndStopAndShowsTheNewestFlowFirst) {
  velnor::ui::Settings settings = threeRules();
  settings.nodeServers = {"203.0.113.7:443"};
  saveRules(settings);
  const auto& node = settings.rules[0];
  // Events are listed oldest first, so r.2, one second later, must end up in row 0. The text is
  // cut open to insert the real rule id, by which the window finds the name "curl"; the empty
  // rule_id of r.1 is shown as "(fallback)".
  client.diagnostics = json::parse(R"([
    {"event_id": "r.1", "timestamp_ms": 1766032800000, "revision": "r", "protocol": "udp", "rule_id": "",
     "application": "/usr/bin/dig", "action": "bypass", "destination": "192.0.2.53:53",
     "decision_reason": "fallback_bypass"},
    {"event_id": "r.2", "timestamp_ms": 1766032801000, "revision": "r", "protocol": "tcp", "node_tag": "tokyo",
     "rule_id": ")" + node.id + R"(", "application": "/usr/bin/curl", "action": "node",
     "destination": "198.51.100.7:443", "decision_reason": "application_rule",
     "error": "核心代理连接失败，已阻断该会话"}])");
  ::setenv("LANGUAGE", "en", 1);
  openScripted();
  showPage(1);
  EXPECT_TRUE(sensitive("activate"));
  EXPECT_FALSE(sensitive("pause"));
  EXPECT_FALSE(sensitive("stop"));

  click(widget("activate"));
  ASSERT_TRUE(iterateUntil([&] { return label("state") == "Routing"; }, kPatience)) << label("state");
  // The positions checked in this test follow from the commands: prepare and activate make two,
  // then pause, prepare and resume bring the total to five.
  ASSERT_EQ(client.calls.size(), 2u);
  EXPECT_EQ(client.calls[0].first, "prepare");
  EXPECT_EQ(client.calls[1], (std::pair<std::string, std::string>{"activate", client.prepared}));
  // The snapshot is the stored rules, with the node servers as node
  // protection of the same revision.
  EXPECT_EQ(client.snapshot["rules"].size(), 3u);
  EXPECT_EQ(client.snapshot["rules"][0]["username"], node.username);
  EXPECT_EQ(client.snapshot["node_protection"]["revision"], client.prepared);
  EXPECT_EQ(client.snapshot["node_protection"]["nodes"][0]["endpoints"][0]["ip"], "203.0.113.7");
  EXPECT_EQ(label("protection"), "System protection: ready");
  EXPECT_FALSE(sensitive("activate"));
  EXPECT_TRUE(sensitive("pause"));
  EXPECT_TRUE(sensitive("stop"));

  GtkWidget* table = widget("diagnostics");
  ASSERT_EQ(rows(table), 2);
  EXPECT_EQ(cell(table, 0, 1), "/usr/bin/curl");
  EXPECT_EQ(cell(table, 0, 2), "curl");
  EXPECT_EQ(cell(table, 0, 3), "Core: Through a node «tokyo»");
  EXPECT_EQ(cell(table, 0, 4), "198.51.100.7:443 (tcp)");
  EXPECT_EQ(cell(table, 0, 5), "Could not reach the core; the session was blocked");
  EXPECT_EQ(cell(table, 1, 1), "/usr/bin/dig");
  EXPECT_EQ(cell(table, 1, 2), "(fallback)");
  EXPECT_EQ(cell(table, 1, 3), "Direct, not captured");
  // The documentation's routing picture comes from the real run in the capture
  // lane (ui_window_capture_test); this one stays with the test's artefacts.
  photograph(GTK_WIDGET(window), "ui-routing-scripted.png");

  // The status is asked for about once a second while the window shows.
  int before = client.statusCalls;
  iterateUntil([] { return false; }, 2500);
  // At about one poll a second, 2500 ms has room for two with half a second to spare, so a
  // slightly late timer does not fail the test.
  EXPECT_GE(client.statusCalls - before, 2);

  click(widget("pause"));
  ASSERT_TRUE(iterateUntil([&] { return label("state") == "Paused"; }, kPatience)) << label("state");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget("pause"))), "_Resume");
  std::string first = client.prepared;
  // The same widget now acts as the resume button. Resuming prepares a new snapshot first, which
  // is why the previous revision was kept above for comparison.
  click(widget("pause"));
  ASSERT_TRUE(iterateUntil([&] { return label("state") == "Routing"; }, kPatience)) << label("state");
  ASSERT_EQ(client.calls.size(), 5u);
  EXPECT_EQ(client.calls[2].first, "pause");
  EXPECT_EQ(client.calls[3].first, "prepare");
  EXPECT_EQ(client.calls[4], (std::pair<std::string, std::string>{"resume", client.prepared}));
  EXPECT_NE(client.prepared, first) << "every activation has a revision of its own";

  click(widget("stop"));
  ASSERT_TRUE(iterateUntil([&] { return label("state") == "Not routing"; }, kPatience)) << label("state");
  EXPECT_EQ(client.calls.back().first, "stop");
  EXPECT_TRUE(sensitive("activate"));
  EXPECT_FALSE(sensitive("stop"));

  // Hidden, it leaves the client alone.
  gtk_widget_hide(GTK_WIDGET(window));
  // Lets a poll that was already on its way when the window was hidden arrive before the count is
  // taken; it would otherwise look like a new one.
  iterateUntil([] { return false; }, 300);
  before = client.statusCalls;
  iterateUntil([] { return false; }, 2500);
  EXPECT_EQ(client.statusCalls, before);
}

TEST_F(UiWindowScriptedTest, AnErrorOfTheStatusLeavesTheInfoBarOnceTheClientNoLongerReportsIt) {
  saveRules(threeRules());
  ::setenv("LANGUAGE", "en", 1);
  openScripted();
  showPage(1);
  GtkWidget* bar = widget("info-bar");
  // Leftovers reported in passing, for instance by a poll while a stop runs.
  client.status["error"] = "检测到应用分流残留，需要管理员授权后恢复或停止";
  ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(bar); }, kPatience));
  EXPECT_EQ(label("info-text"), "Application routing leftovers were found; an administrator must authorise resuming or stopping");
  // Still reported: it stays.
  iterateUntil([] { return false; }, 2500);
  EXPECT_TRUE(gtk_widget_get_visible(bar));
  client.status.erase("error");
  ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_visible(bar); }, kPatience));
  EXPECT_EQ(label("state"), "Not routing");
}

TEST_F(UiWindowScriptedTest, APollCancelledByAStopShowsNothingWhileAFailedPollIsShown) {
  saveRules(threeRules());
  ::setenv("LANGUAGE", "en", 1);
  openScripted();
  showPage(1);
  GtkWidget* bar = widget("info-bar");
  client.statusError = "service_action_cancelled";
  int before = client.statusCalls;
  ASSERT_TRUE(iterateUntil([&] { return client.statusCalls >= before + 3; }, kPatience));
  // The third call has been counted but its reply may still be on the way to the window. Without
  // this pause the check could pass before the window had handled it.
  iterateUntil([] { return false; }, 200);
  EXPECT_FALSE(gtk_widget_get_visible(bar)) << label("info-text");
  // Any other failure of a poll is still shown.
  client.statusError = "应用分流响应大小无效";
  ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(bar); }, kPatience));
}

TEST_F(UiWindowScriptedTest, ARuleWithoutItsNodeTagIsNotSent) {
  velnor::ui::Settings settings = threeRules();
  // The store saves the incomplete rule without an error, so it is left to the window to refuse it
  // when activating, before even prepare is sent.
  settings.rules[0].nodeTag.clear();
  saveRules(settings);
  ::setenv("LANGUAGE", "en", 1);
  openScripted();
  showPage(1);
  click(widget("activate"));
  // Nothing is expected to happen, so there is no condition to wait for; the pause gives a call
  // sent by mistake time to arrive and be recorded.
  iterateUntil([] { return false; }, 500);
  EXPECT_TRUE(client.calls.empty());
  EXPECT_TRUE(gtk_widget_get_visible(widget("info-bar")));
  EXPECT_EQ(label("info-text"), "curl: Give the node tag");
}

}  // namespace
