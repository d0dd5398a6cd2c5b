// The desktop user's side of the window's end-to-end test (see
// ui_window_capture_test.cpp, which installs this program beside the real
// helper and runs it in its session): the client's own window with the real
// bridge, worked by widget names as a person would. A program of the user's
// is picked from the catalogue into a "direct" rule, the core configuration
// is written for the core the test runs, routing is activated through
// pkexec, the program connects, and its flow must show in the live view with
// its rule and where it went; then pause and stop.
//
// Input from the environment: VELNOR_FETCH (the program, a copy of bash),
// VELNOR_FETCH_ADDRESS and VELNOR_FETCH_PORT (an HTTP server), VELNOR_CORE_CONFIG
// (where the core configuration goes), VELNOR_UI_SCREENSHOT (a PNG path).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <flutter_linux/flutter_linux.h>
#include <gdk/gdkx.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "runner/bridge.h"
#include "runner/generated_plugin_registrant.h"
#include "tests/runner/ui_call_support.h"
#include "tests/runner/window_under_test.h"
#include "tests/runner/window_widgets.h"
#include "tests/runner/x11_probe.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using velnor::test::iterateUntil;
using velnor::test::gui::cell;
using velnor::test::gui::findIn;
using velnor::test::gui::rows;

// The real-kernel lane runs several times slower than this machine, and the
// activation waits for polkit and the helper's start.
constexpr int kPatience = 60000;
constexpr int kActivation = 240000;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool coreListens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class UiWindowRoutingTest : public velnor::test::gui::WindowUnderTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    FlView* view = openWindow();
    bridge = std::make_unique<app_traffic::Bridge>(fl_engine_get_binary_messenger(fl_view_get_engine(view)), window);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }, kPatience));
    ASSERT_TRUE(iterateUntil([&] { return label("state") == "Not routing"; }, kPatience)) << label("state");
  }


};

TEST_F(UiWindowRoutingTest, APickedProgramsFlowShowsInTheLiveViewWithItsRuleUntilPauseAndStop) {
  const std::string fetch = env("VELNOR_FETCH");
  const std::string name = fs::path(fetch).filename();
  ASSERT_FALSE(fetch.empty());
  // The user's program runs before the rule exists (so the catalogue lists
  // it) and connects once told to, while routing is active.
  velnor::UniqueFd go, out;
  velnor::test::SpawnOptions options;
  const std::string address = env("VELNOR_FETCH_ADDRESS"), port = env("VELNOR_FETCH_PORT");
  options.env = {"PATH=/usr/bin:/bin", "TARGET=" + address + "/" + port};
  options.stdinWriter = &go;
  options.captureStdout = &out;
  velnor::test::Child program = velnor::test::spawn(
      {fetch, "-c",
       "read -r _ || exit 2; exec 3<>/dev/tcp/$TARGET || exit 3; printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3; "
       "n=$(timeout 60 cat <&3 | wc -c); echo \"received $n\""},
      options);
  velnor::test::LineChannel channel(std::move(go), std::move(out));

  click(widget("add-rule"));
  GtkWidget* editor = velnor::test::gui::waitFor("rule-editor", kPatience);
  ASSERT_NE(editor, nullptr);
  click(findIn(editor, "pick-program"));
  GtkWidget* picker = velnor::test::gui::waitFor("picker", kPatience);
  ASSERT_NE(picker, nullptr);
  GtkWidget* catalogue = findIn(picker, "catalogue");
  ASSERT_TRUE(iterateUntil([&] { return rows(catalogue) > 0; }, kPatience));
  gtk_entry_set_text(GTK_ENTRY(findIn(picker, "search")), name.c_str());
  ASSERT_TRUE(iterateUntil([&] { return rows(catalogue) == 1; }, kPatience)) << rows(catalogue);
  ASSERT_EQ(cell(catalogue, 0, 2), fetch);
  g_autoptr(GtkTreePath) first = gtk_tree_path_new_first();
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(catalogue)), first);
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterateUntil([&] { return rows(findIn(editor, "programs")) == 1; }, kPatience));
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(findIn(editor, "action")), "direct");
  gtk_dialog_response(GTK_DIALOG(editor), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterateUntil([&] { return rows(widget("rules")) == 1; }, kPatience)) << info();

  // The core gets the window's configuration; the test starts it from there.
  click(widget("core-config"));
  GtkWidget* chooser = velnor::test::gui::waitFor("core-config-chooser", kPatience);
  ASSERT_NE(chooser, nullptr);
  const fs::path core = env("VELNOR_CORE_CONFIG");
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), core.parent_path().c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), core.filename().c_str());
  ASSERT_TRUE(iterateUntil([&] {
    g_autofree gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    return chosen && core == chosen;
  }, kPatience));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterateUntil([&] { return fs::exists(core); }, kPatience)) << info();
  const int corePort = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(widget("port")));
  ASSERT_TRUE(iterateUntil([&] { return coreListens(corePort); }, kPatience * 3)) << "no core on " << corePort;

  gtk_notebook_set_current_page(GTK_NOTEBOOK(widget("pages")), 1);
  const std::string written = info();  // the core configuration's notice
  click(widget("activate"));
  // Routing, or the reason why not in the info bar.
  iterateUntil([&] { return label("state") == "Routing" || (!info().empty() && info() != written); }, kActivation);
  ASSERT_EQ(label("state"), "Routing") << info();
  EXPECT_EQ(label("protection"), "System protection: ready");
  EXPECT_TRUE(gtk_widget_is_sensitive(widget("pause")));
  EXPECT_TRUE(gtk_widget_is_sensitive(widget("stop")));

  // The program connects through capture and the core to the far server.
  std::string received = channel.ask("go", kPatience * 2);
  EXPECT_EQ(received.rfind("received ", 0), 0u) << received;
  EXPECT_GT(std::atoi(received.substr(std::min<size_t>(9, received.size())).c_str()), 0) << received;

  GtkWidget* table = widget("diagnostics");
  auto flowRow = [&] {
    for (int row = 0; row < rows(table); ++row)
      if (cell(table, row, 1) == fetch) return row;
    return -1;
  };
  ASSERT_TRUE(iterateUntil([&] { return flowRow() >= 0; }, kPatience)) << rows(table) << " rows";
  const int row = flowRow();
  EXPECT_EQ(cell(table, row, 2), name);
  EXPECT_EQ(cell(table, row, 3), "Core: Direct through the core");
  EXPECT_EQ(cell(table, row, 4), address + ":" + port + " (tcp)");
  EXPECT_EQ(cell(table, row, 5), "");

  const std::string shot = env("VELNOR_UI_SCREENSHOT");
  if (!shot.empty()) {
    iterateUntil([] { return false; }, 600);
    gdk_display_sync(gdk_display_get_default());
    velnor::test::gui::XConnection x(env("DISPLAY"));
    EXPECT_GT(x.screenshot(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))), shot), 20) << shot;
  }

  click(widget("pause"));
  ASSERT_TRUE(iterateUntil([&] { return label("state") == "Paused"; }, kPatience)) << label("state") << info();
  click(widget("stop"));
  ASSERT_TRUE(iterateUntil([&] { return label("state") == "Not routing"; }, kActivation))
      << label("state") << " / " << info();
  EXPECT_TRUE(gtk_widget_is_sensitive(widget("activate")));
  EXPECT_FALSE(gtk_widget_is_sensitive(widget("stop")));
  EXPECT_FALSE(gtk_widget_get_visible(widget("info-bar"))) << info();
  program.kill(SIGKILL);
}

}  // namespace
