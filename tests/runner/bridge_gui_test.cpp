// The app-traffic bridge in-process, as the desktop user, in a private desktop
// session: the UI's calls go through the stand-in messenger, the window is a
// real GTK window under Xvfb. Whatever needs root (the real helper, a helper
// stand-in that must be root to pass the peer check, a recovery marker) is
// done by a root servant process forked before the test dropped privileges.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/bridge.h"
#include "runner/privileged.h"
#include "tests/runner/gui_session.h"
#include "tests/runner/log_capture.h"
#include "tests/runner/root_servant.h"
#include "tests/runner/ui_call_support.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

using Json = nlohmann::json;
using gui::session;

constexpr char kChannel[] = "velnor/app-traffic";
const std::string kPassword = hex64(0x5eC7e7);  // the known test password
// Two revisions that differ, so a test can prepare one and then ask for the other.
const std::string kRevision = hex64(0xa1);
const std::string kOtherRevision = hex64(0xa2);
const std::string kCancelled = "service_action_cancelled";

// ---------------------------------------------------------------------------
// The UI's side.
// ---------------------------------------------------------------------------

struct Answer {
  // Set by the callback in call() when the UI's call finishes. await() polls it while it runs the
  // main loop.
  bool done = false;
  // Position in which the answer arrived, counted from 1 and taken from answerCounter; 0 means not
  // answered yet.
  int order = 0;
  std::string kind;  // "success", "error", "not_implemented", "failed"
  std::string error;  // error message
  Json result;        // success value, converted
  std::string text;   // everything the UI got, as text
};

// Copies a value tree into JSON, recursing through lists and maps, so tests can compare whole
// answers with ==. A null pointer becomes JSON null.
Json toJson(FlValue* v) {
  if (v == nullptr) return nullptr;
  switch (fl_value_get_type(v)) {
    case FL_VALUE_TYPE_BOOL:
      return fl_value_get_bool(v);
    case FL_VALUE_TYPE_INT:
      return fl_value_get_int(v);
    case FL_VALUE_TYPE_FLOAT:
      return fl_value_get_float(v);
    case FL_VALUE_TYPE_STRING:
      return fl_value_get_string(v);
    case FL_VALUE_TYPE_LIST: {
      Json a = Json::array();
      for (size_t i = 0; i < fl_value_get_length(v); ++i) a.push_back(toJson(fl_value_get_list_value(v, i)));
      return a;
    }
    case FL_VALUE_TYPE_MAP: {
      // Map keys are read as strings, which holds for the string-keyed maps the bridge answers
      // with.
      Json o = Json::object();
      for (size_t i = 0; i < fl_value_get_length(v); ++i)
        o[fl_value_get_string(fl_value_get_map_key(v, i))] = toJson(fl_value_get_map_value(v, i));
      return o;
    }
    // The null type ends here, and so does a type without a case above, such as a typed byte list.
    // Both come back as JSON null.
    default:
      return nullptr;
  }
}

// Runs on across tests without a reset, so two orders can be compared with each other, but neither
// has a meaningful absolute value.
int answerCounter = 0;

// Fixture that plays the UI. call() and callWith() start a call and return at once with a shared
// Answer; await() then runs the main loop until that Answer is filled in. Because starting and
// awaiting are separate, a test can have several calls outstanding and check which is cancelled or
// answered first.
class BridgeTest : public ::testing::Test {
 protected:
  // Makes the engine but no bridge: some tests must have a helper or marker in place before the
  // bridge exists, so they call makeBridge() themselves.
  void SetUp() override {
    // Also done in TearDown; repeated here so that a helper or marker left by an aborted run
    // cannot change what this test sees.
    ASSERT_EQ(servant("clear"), "ok");
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    engine_ = fl_engine_new(project);
  }
  // The order matters. The bridge goes first, while the messenger and the window it was given
  // still exist. The engine goes last, since answers to outstanding calls are delivered through
  // it.
  void TearDown() override {
    bridge_.reset();
    // Gives callbacks set off by the bridge's destruction time to run while the engine is still
    // there. Without it, their Answer holders would not be released.
    iterateFor(200);
    // A test that closed the window successfully has window_ at null already, through the weak
    // pointer set in makeBridge().
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    g_clear_object(&engine_);
    servant("clear");
  }

  // Without a window the bridge is given a null pointer, which is enough for tests that do not
  // touch the close gate.
  void makeBridge(bool withWindow = false) {
    if (withWindow) {
      window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      // GObject sets window_ to null when the window is destroyed. The close tests rely on this:
      // "window_ == nullptr" is how they see that the close went through, and it keeps TearDown
      // from destroying the window twice.
      g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
      gtk_widget_show(GTK_WIDGET(window_));
    }
    bridge_ = std::make_unique<app_traffic::Bridge>(fl_engine_get_binary_messenger(engine_), window_);
  }

  // Starts the call and returns before it is answered. The callback fills in the Answer later, on
  // a turn of the main loop, so reading it before await() shows just the defaults.
  std::shared_ptr<Answer> call(const char* method, FlValue* args = nullptr) {
    auto answer = std::make_shared<Answer>();
    // The callback gets a raw pointer, so a heap-allocated shared_ptr travels with the call. It
    // keeps the Answer alive even if the test has already dropped its own copy.
    auto* holder = new std::shared_ptr<Answer>(answer);
    fl_ui_invoke_method(
        engine_, kChannel, method, args, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes the holder back and frees it when the callback returns, whichever branch below
          // is taken.
          std::unique_ptr<std::shared_ptr<Answer>> owned(static_cast<std::shared_ptr<Answer>*>(data));
          Answer& a = **owned;
          GError* error = nullptr;
          g_autoptr(FlMethodResponse) response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, &error);
          a.done = true;
          a.order = ++answerCounter;
          // No response at all means the call itself failed. That is kept apart from an error the
          // bridge chose to answer with.
          if (response == nullptr) {
            a.kind = "failed";
            a.text = error ? error->message : "";
            g_clear_error(&error);
          } else if (FL_IS_METHOD_SUCCESS_RESPONSE(response)) {
            a.kind = "success";
            a.result = toJson(fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response)));
            // The dump covers nested values too, so a search through text finds a secret at
            // whatever depth it sits.
            a.text = a.result.dump();
          } else if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
            auto* e = FL_METHOD_ERROR_RESPONSE(response);
            a.kind = "error";
            a.error = fl_method_error_response_get_message(e);
            a.text = std::string(fl_method_error_response_get_code(e)) + ":" + a.error;
          } else {
            // Error and text stay empty, which is what the argument table expects for unknown
            // method names.
            a.kind = "not_implemented";
          }
        },
        holder);
    return answer;
  }
  std::shared_ptr<Answer> callWith(const char* method, const Json& args) {
    g_autoptr(FlValue) value = fromJson(args);
    return call(method, value);
  }
  // Returns a new reference that the caller owns. Children are handed over with the _take
  // functions, so a container owns them and they need no unref here.
  static FlValue* fromJson(const Json& j) {
    if (j.is_string()) return fl_value_new_string(j.get<std::string>().c_str());
    if (j.is_boolean()) return fl_value_new_bool(j.get<bool>());
    if (j.is_number_integer()) return fl_value_new_int(j.get<int64_t>());
    if (j.is_object()) {
      FlValue* m = fl_value_new_map();
      for (auto& [k, v] : j.items()) fl_value_set_string_take(m, k.c_str(), fromJson(v));
      return m;
    }
    if (j.is_array()) {
      FlValue* l = fl_value_new_list();
      for (auto& v : j) fl_value_append_take(l, fromJson(v));
      return l;
    }
    // JSON null ends here, and so do floating-point numbers, which the tests do not send.
    return fl_value_new_null();
  }
  // A timeout is a non-fatal failure: the test goes on with an Answer whose kind is still empty.
  // The default of 30 s leaves room for answers that come after the bridge's own helper timeout.
  Answer& await(const std::shared_ptr<Answer>& a, int timeoutMs = 30000) {
    EXPECT_TRUE(iterateUntil([&] { return a->done; }, timeoutMs));
    // Keeps the Answer alive for the rest of the test, so the returned reference stays valid even
    // for await(call(...)), where the caller's pointer is a temporary. The credentials test also
    // searches this list.
    answers_.push_back(a);
    return *a;
  }
  // Runs the main loop for a fixed time instead of sleeping, so callbacks and timers still fire.
  static void iterateFor(int ms) {
    // The monotonic clock counts microseconds: 200 ms becomes now + 200000.
    gint64 until = g_get_monotonic_time() + gint64{ms} * 1000;
    // The extra 100 ms lets the predicate end the wait before iterateUntil's own timeout does.
    iterateUntil([&] { return g_get_monotonic_time() >= until; }, ms + 100);
  }

  // A snapshot the bridge accepts as it stands, provided the revision is not empty. Tests spoil
  // one field at a time to see it refused.
  static Json snapshot(const std::string& revision, Json rules = Json::array()) {
    return {{"schema_version", 2},         {"revision", revision},         {"host", "127.0.0.1"},
            {"port", 10808},               {"default_username", hex64(1)}, {"default_password", kPassword},
            {"fallback_action", "global"}, {"rules", std::move(rules)}};
  }
  static Json protection(const std::string& runtime, const std::string& revision, int64_t sequence) {
    return {{"runtime_id", runtime}, {"revision", revision}, {"sequence", sequence}, {"nodes", Json::array()}};
  }

  // The default of -1 makes a missing field fail like a wrong one. diagnosticsVersion is the
  // helper's version, or 0 when no helper answered.
  static void expectBridgeFields(const Json& map, int64_t diagnosticsVersion) {
    EXPECT_EQ(map.value("routing_policy_bridge_version", -1), 3) << map;
    EXPECT_EQ(map.value("system_protection_bridge_version", -1), 3) << map;
    EXPECT_EQ(map.value("diagnostics_bridge_version", -1), 2) << map;
    EXPECT_EQ(map.value("diagnostics_version", -1), diagnosticsVersion) << map;
  }
  // Requests the scripted helper received, oldest first, one JSON text per line. With exceptions
  // off, an unparsable line becomes a discarded value instead of throwing.
  static std::vector<Json> recorded() {
    std::vector<Json> out;
    std::ifstream in(kRecord);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }

  FlEngine* engine_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<app_traffic::Bridge> bridge_;
  std::vector<std::shared_ptr<Answer>> answers_;
  // A member, so it captures from before SetUp until after TearDown, and covers the bridge's
  // construction too.
  LogCapture log_;
};

// What the bridge reports when there is neither a helper nor a marker, before its version fields
// are added.
const Json kInactive = {{"supported", false}, {"ready", false}, {"active", false},
                        {"capture_released", true}, {"paused", false}, {"revision", ""}};

Json withBridgeFields(Json map, int64_t diagnostics = 0) {
  map["routing_policy_bridge_version"] = 3;
  map["system_protection_bridge_version"] = 3;
  map["diagnostics_bridge_version"] = 2;
  // A version already in the map wins over the argument.
  if (!map.contains("diagnostics_version")) map["diagnostics_version"] = diagnostics;
  return map;
}

TEST_F(BridgeTest, StatusAnswersTheInactiveShapeAndWithOnlyAMarkerTheLeftoverShape) {
  makeBridge();
  Answer& none = await(call("status"));
  ASSERT_EQ(none.kind, "success") << none.text;
  EXPECT_EQ(none.result, withBridgeFields(kInactive));

  // A marker without a running helper stands for capture that was left installed, so the answer
  // turns to active, paused and not released.
  ASSERT_EQ(servant("marker"), "ok");
  for (const char* method : {"status", "capabilities"}) {
    Answer& leftover = await(call(method));
    Json expected = kInactive;
    expected["active"] = true;
    expected["capture_released"] = false;
    expected["paused"] = true;
    expected["system_protection_state"] = "failed";
    expected["system_protection_reason"] = "component_lost";
    expected["error"] = "检测到应用分流残留，需要管理员授权后恢复或停止";
    EXPECT_EQ(leftover.result, withBridgeFields(expected)) << method;
  }
  // pause and prepare report the leftover without its error.
  Answer& pause = await(call("pause"));
  EXPECT_FALSE(pause.result.contains("error")) << pause.text;
  EXPECT_EQ(pause.result.value("system_protection_reason", ""), "component_lost");

  Answer& apps = await(call("applications"));
  ASSERT_EQ(apps.kind, "success");
  // The answer is a list, so it has no place for the bridge's version fields. The loop checks that
  // they were not put into the records instead.
  ASSERT_TRUE(apps.result.is_array());
  for (auto& record : apps.result) {
    EXPECT_EQ(record.value("platform", ""), "linux");
    EXPECT_FALSE(record.contains("routing_policy_bridge_version"));
    EXPECT_FALSE(record.contains("diagnostics_version"));
  }
  Answer& resolved = await(callWith("resolveApplication", {{"path", "/bin/../bin/sh"}}));
  ASSERT_EQ(resolved.kind, "success") << resolved.text;
  EXPECT_EQ(resolved.result["platform"], "linux");
  expectBridgeFields(resolved.result, 0);
}

// The child processes of this test process (the session's and the servant
// among them).
std::string children() {
  // The kernel lists children by the thread that created them, so the lists of all threads are
  // joined. Reading just the main thread's would miss a process started by the bridge's worker.
  std::string all;
  DIR* tasks = ::opendir("/proc/self/task");
  for (dirent* e; (e = ::readdir(tasks)) != nullptr;) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    std::string text;
    std::getline(in, text);
    all += text;
  }
  ::closedir(tasks);
  return all;
}

TEST_F(BridgeTest, ArgumentsAreCheckedBeforeAnythingIsQueued) {
  // Taken before the bridge exists, so a process started by its construction would show up as
  // well.
  const std::string before = children();
  makeBridge();
  await(call("status"));
  // The rows run in order against one bridge. Until the "prepare" row succeeds no revision is
  // prepared, so a well-formed activate or resume fails on the revision. Afterwards kRevision is
  // prepared, and activating kOtherRevision fails the same way for a different reason. A bare
  // string given to activate counts as the revision, which is why that row reports a mismatch and
  // not incomplete arguments.
  struct Case {
    const char* method;
    Json args;
    std::string kind;
    std::string error;
  } cases[] = {
      {"Status", nullptr, "not_implemented", ""},
      {"bogus", nullptr, "not_implemented", ""},
      {"activate", {{"revision", ""}}, "error", "应用分流参数不完整"},
      {"activate", nullptr, "error", "应用分流参数不完整"},
      {"activate", {{"revision", 7}}, "error", "应用分流参数不完整"},
      {"activate", kRevision, "error", "应用分流配置版本不一致"},
      {"resume", {{"revision", kRevision}}, "error", "应用分流配置版本不一致"},
      {"prepare", "", "error", "应用分流消息格式无效"},
      {"prepare", {{"snapshot", "[1]"}}, "error", "应用分流消息格式无效"},
      {"prepare", {{"other", "x"}}, "error", "应用分流参数不完整"},
      {"prepare", snapshot(kRevision).dump(), "success", ""},  // a string argument is the snapshot
      {"activate", {{"revision", kOtherRevision}}, "error", "应用分流配置版本不一致"},
      {"resolveApplication", {{"path", "relative/path"}}, "error",
       "请选择存在的 ELF 可执行文件；脚本、.desktop 和启动包装器不能直接作为应用规则"},
  };
  for (auto& c : cases) {
    // A null in the table means no argument at all, not an explicit null value.
    Answer& a = c.args.is_null() ? await(call(c.method)) : await(callWith(c.method, c.args));
    EXPECT_EQ(a.kind, c.kind) << c.method << " " << c.args << " " << a.text;
    EXPECT_EQ(a.error, c.error) << c.method << " " << c.args;
  }
  // Snapshots that fail the client's checks.
  for (Json bad : {snapshot(""), snapshot(kRevision), snapshot(kRevision)}) {
    // Selects the fault for the pass: pass 0 keeps the empty revision it was built with, pass 1
    // changes the host, pass 2 the schema version.
    static int n = 0;
    if (n == 1) bad["host"] = "127.0.0.2";
    if (n == 2) bad["schema_version"] = 3;
    ++n;
    Answer& a = await(callWith("prepare", {{"snapshot", bad.dump()}}));
    EXPECT_EQ(a.error, "应用分流配置无效") << bad;
  }
  // No activation got as far as starting anything.
  EXPECT_EQ(children(), before) << "a child process was started";
}

TEST_F(BridgeTest, ASecondQuickPrepareCancelsTheFirst) {
  makeBridge();
  await(call("status"));
  ASSERT_EQ(servant("silent"), "ok");  // the first prepare waits on a helper that never answers
  // Both are sent before the main loop runs again, so the second arrives while the first is still
  // unanswered.
  auto first = callWith("prepare", {{"snapshot", snapshot(kRevision).dump()}});
  auto second = callWith("prepare", {{"snapshot", snapshot(kOtherRevision).dump()}});
  Answer& firstAnswer = await(first);
  Answer& secondAnswer = await(second);
  EXPECT_EQ(firstAnswer.error, kCancelled);
  // The second was carried out: it waited for the silent helper to the end.
  EXPECT_EQ(secondAnswer.error, "应用分流控制通道超时");
}

TEST_F(BridgeTest, StopJumpsTheQueueAndCancelsWhatWasPending) {
  makeBridge();
  await(call("status"));
  ASSERT_EQ(servant("silent"), "ok");
  auto running = call("status");
  iterateFor(300);  // the worker is now waiting on the silent helper
  // These three wait behind the running status, which occupies the worker.
  auto pending1 = call("pause");
  auto pending2 = call("capabilities");
  auto pending3 = callWith("resolveApplication", {{"path", "/bin/sh"}});
  iterateFor(100);
  ASSERT_EQ(servant("unlink"), "ok");  // the stop finds no helper; the status still waits
  auto stop = call("stop");
  Answer& stopAnswer = await(stop);
  // With the helper's socket gone and no marker, the stop finds nothing installed and reports
  // capture as released.
  EXPECT_EQ(stopAnswer.result, withBridgeFields(kInactive));
  EXPECT_EQ(await(running).error, kCancelled);
  for (auto& p : {pending1, pending2, pending3}) {
    Answer& a = await(p);
    EXPECT_EQ(a.error, kCancelled);
    // A greater order means a later answer: the stop was answered before the calls that had been
    // queued ahead of it.
    EXPECT_GT(a.order, stopAnswer.order);
  }
}

TEST_F(BridgeTest, NodeProtectionUpdatesAreCheckedStoredAndFoldedIntoTheNextPreparedSnapshot) {
  makeBridge();
  await(call("status"));  // capture released: updates are answered at once
  // Runtime ids of 32 characters are accepted; the 31-character one in the table is refused.
  const std::string runtimeA = std::string(32, 'a'), runtimeB = std::string(32, 'b');
  struct Case {
    Json protection;
    std::string error;  // "" accepted
  } cases[] = {
      {protection(runtimeA, kRevision, 7), ""},
      {protection(runtimeA, kRevision, 5), "节点保护更新已过期"},
      {protection(runtimeA, kRevision, 7), ""},
      {protection(runtimeA, kOtherRevision, 9), "节点保护更新已过期"},
      {protection(std::string(31, 'a'), kRevision, 8), "节点保护信息无效"},
      {protection(runtimeA, kRevision, 0), "节点保护信息无效"},
      {protection(runtimeA, "", 8), "节点保护信息无效"},
      {{{"runtime_id", runtimeA}, {"revision", kRevision}, {"sequence", 8}}, "节点保护信息无效"},
      {protection(runtimeB, kRevision, 3), ""},
  };
  // Each row is judged against what earlier rows stored. After sequence 7 for runtimeA, 5 is stale
  // while 7 again is accepted, and a higher 9 is still stale because it names another revision.
  // runtimeB starts its own count, so its 3 is accepted and is what remains stored at the end.
  for (auto& c : cases) {
    Answer& a = await(callWith("updateNodeProtection", {{"protection", c.protection.dump()}}));
    if (c.error.empty()) {
      EXPECT_EQ(a.result, kInactive) << c.protection;  // answered at once, without bridge fields
    } else {
      EXPECT_EQ(a.error, c.error) << c.protection;
    }
  }
  Json big = protection(runtimeB, kRevision, 4);
  // One byte more than 1 MiB (1,048,576) in the padding alone. Its sequence 4 would otherwise be
  // newer than the stored 3, so the check on the sent snapshot below also shows that it was not
  // stored.
  big["padding"] = std::string(1'048'577, 'x');
  EXPECT_EQ(await(callWith("updateNodeProtection", {{"protection", big.dump()}})).error, "节点保护信息无效");
  EXPECT_EQ(await(callWith("updateNodeProtection", {{"protection", "[1]"}})).error, "应用分流消息格式无效");

  ASSERT_EQ(servant("scripted 2"), "ok");
  Answer& prepared = await(callWith("prepare", {{"snapshot", snapshot(kRevision).dump()}}));
  ASSERT_EQ(prepared.kind, "success") << prepared.text;
  EXPECT_EQ(prepared.result["revision"], kRevision);
  expectBridgeFields(prepared.result, 2);
  auto requests = recorded();
  // The bridge asks for the helper's capabilities before it sends the snapshot, because they
  // decide what the snapshot may contain.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "capabilities");
  EXPECT_EQ(requests[1]["method"], "prepare");
  Json sent = Json::parse(requests[1]["snapshot"].get<std::string>());
  // The last accepted update, whole and unchanged, was added to a snapshot that the UI had sent
  // without it.
  EXPECT_EQ(sent["node_protection"], protection(runtimeB, kRevision, 3));

  // Another revision gets no node protection.
  Answer& other = await(callWith("prepare", {{"snapshot", snapshot(kOtherRevision).dump()}}));
  ASSERT_EQ(other.kind, "success");
  requests = recorded();
  // The stored update names kRevision, so it does not fit a snapshot of kOtherRevision.
  EXPECT_FALSE(Json::parse(requests.back()["snapshot"].get<std::string>()).contains("node_protection"));
}

TEST_F(BridgeTest, AnOlderHelperReceivesTheSnapshotWithoutNodeTags) {
  makeBridge();
  await(call("status"));
  Json rules = Json::array({{{"id", "rule-0"},
                             {"enabled", true},
                             {"applications", Json::array({{{"platform", "linux"}, {"path", "/usr/bin/curl"}}})},
                             {"action", "node"},
                             {"node_tag", "hk-1"},
                             {"username", hex64(3)},
                             {"password", kPassword}}});
  const std::string text = snapshot(kRevision, rules).dump();
  for (int version : {0, 1, 2}) {
    // Restarts the scripted helper with another diagnostics version and an empty record, so the
    // count of two requests below holds on each pass.
    ASSERT_EQ(servant("scripted " + std::to_string(version)), "ok");
    Answer& a = await(callWith("prepare", {{"snapshot", text}}));
    ASSERT_EQ(a.kind, "success") << a.text;
    expectBridgeFields(a.result, version);
    auto requests = recorded();
    ASSERT_EQ(requests.size(), 2u);
    const std::string sent = requests[1]["snapshot"];
    // Versions 0 and 1 must get the same snapshot minus node_tag. It is compared as parsed JSON,
    // since rewriting may change the layout of the text.
    if (version < 2) {
      Json expected = Json::parse(text);
      expected["rules"][0].erase("node_tag");
      EXPECT_EQ(Json::parse(sent), expected) << version;
    } else {
      // Version 2 gets the UI's text byte for byte, with no parse and dump in between.
      EXPECT_EQ(sent, text);
    }
  }
}

TEST_F(BridgeTest, TheRealHelperAnswersStatusAndAcceptsAPreparedSnapshot) {
  makeBridge();
  await(call("status"));
  // The helper is started for this process id, so it takes this test process as its client.
  ASSERT_EQ(servant("helper " + std::to_string(::getpid())), "ok");
  Answer& status = await(call("status"));
  ASSERT_EQ(status.kind, "success") << status.text;
  EXPECT_EQ(status.result["supported"], true);
  EXPECT_EQ(status.result["active"], false);
  EXPECT_EQ(status.result["request_id"], std::to_string(0));
  expectBridgeFields(status.result, 2);

  Answer& prepared = await(callWith("prepare", {{"snapshot", snapshot(kRevision).dump()}}));
  ASSERT_EQ(prepared.kind, "success") << prepared.text;
  EXPECT_EQ(prepared.result["revision"], kRevision);
  EXPECT_EQ(prepared.result["active"], false);
  expectBridgeFields(prepared.result, 2);

  Answer& stopped = await(call("stop"));
  ASSERT_EQ(stopped.kind, "success") << stopped.text;
  EXPECT_EQ(stopped.result["active"], false);
  EXPECT_EQ(stopped.result["capture_released"], true);
  // After a stop the prepared snapshot is gone.
  EXPECT_EQ(await(callWith("activate", {{"revision", kRevision}})).error, "应用分流配置版本不一致");
}

TEST_F(BridgeTest, CredentialsNeverReachAnAnswerOrTheLog) {
  makeBridge();
  await(call("status"));
  // Drives a password through different paths: a snapshot refused for its host, one that is
  // accepted, one that does not parse because of a trailing "x", then an activation and a stop.
  Json bad = snapshot(kRevision);
  bad["host"] = "198.51.100.1";
  await(callWith("prepare", {{"snapshot", bad.dump()}}));
  ASSERT_EQ(servant("scripted 1"), "ok");
  await(callWith("prepare", {{"snapshot", snapshot(kRevision).dump()}}));
  await(callWith("prepare", {{"snapshot", snapshot(kRevision).dump() + "x"}}));
  await(callWith("activate", {{"revision", kRevision}}));
  await(call("stop"));
  // Answers are in this list because await() put them there; a call that is started but not
  // awaited would go unchecked.
  for (auto& a : answers_) EXPECT_EQ(a->text.find(kPassword), std::string::npos) << a->text;
  for (auto& r : log_.records()) EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
}

TEST_F(BridgeTest, AfterDestructionNothingIsAnsweredAndTheWorkerEnds) {
  makeBridge();
  await(call("status"));
  ASSERT_EQ(servant("silent"), "ok");
  // What the two parts share lives until the worker has ended.
  std::weak_ptr<app_traffic::Link> link = bridge_->link();
  // The first call occupies the worker on the silent helper and the second stays queued, so
  // destruction meets one of each.
  auto running = call("status");
  iterateFor(200);
  auto queued = call("pause");
  iterateFor(100);
  bridge_.reset();
  // The test holds just a weak pointer, so expiry means the last owner, the worker included, has
  // let go. That must happen within 5 s, although the helper never answers.
  EXPECT_TRUE(iterateUntil([&] { return link.expired(); }, 5000)) << "the worker still holds the link";
  iterateFor(500);
  // The bridge answers neither; the messenger gives each dropped call its
  // empty answer, which the UI reads as not implemented.
  for (auto& a : {running, queued}) {
    // Being left unanswered is accepted here as well; what must not appear is a success or an
    // error from the bridge.
    if (a->done) {
      EXPECT_EQ(a->kind, "not_implemented") << a->text;
    }
  }
}

// --- The close gate ----------------------------------------------------------

bool dialogShown() {
  bool found = false;
  // The caller owns the list but not the windows in it, so just the list is freed below.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      g_autofree gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      // Matches the exact text, so some other message dialog does not count as a refused close.
      found = found || std::string(text ? text : "") ==
                           "应用分流尚未确认停止，已取消退出。请完成或取消管理员授权后重试。";
    }
  g_list_free(all);
  return found;
}

TEST_F(BridgeTest, ClosingBeforeTheFirstStatusStopsFirstAndThenCloses) {
  makeBridge(true);
  gtk_window_close(window_);  // capture is assumed active until the first status
  // A null window_ means that GTK has destroyed the window, not merely hidden it.
  EXPECT_TRUE(iterateUntil([&] { return window_ == nullptr; }, 10000)) << "the window stayed";
  EXPECT_FALSE(dialogShown());
}

TEST_F(BridgeTest, ClosingWhileActiveSendsStopAndClosesOnlyOnConfirmedRelease) {
  // Set up before the bridge, so that its first status already finds active capture.
  ASSERT_EQ(servant("scripted 2 stopactive"), "ok");
  makeBridge(true);
  ASSERT_EQ(await(call("status")).result["active"], true);
  ASSERT_EQ(servant("scripted 2 stopactive"), "ok");  // a fresh record
  gtk_window_close(window_);
  // The helper still reports capture: the privileged stop cannot run here
  // (the client is not installed beside a helper), so the close is refused.
  EXPECT_TRUE(iterateUntil([&] { return dialogShown(); }, 30000));
  EXPECT_NE(window_, nullptr);
  auto requests = recorded();
  ASSERT_FALSE(requests.empty());
  // The record was emptied just before the close, so the first entry is what the close itself
  // sent.
  EXPECT_EQ(requests[0]["method"], "stop");

  // With this script the helper confirms the release when it is told to stop, so the same close
  // now goes through.
  ASSERT_EQ(servant("scripted 2 active"), "ok");
  gtk_window_close(window_);
  EXPECT_TRUE(iterateUntil([&] { return window_ == nullptr; }, 30000)) << "the window stayed";
  requests = recorded();
  // Exactly one request: a confirmed release needs no further try.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "stop");
}

TEST_F(BridgeTest, AStopThatHangsShowsTheDialogAfterTheTimerAndALateCompletionDoesNotClose) {
  ASSERT_EQ(servant("scripted 2 slowstop"), "ok");
  makeBridge(true);
  ASSERT_EQ(await(call("status")).result["active"], true);
  // The stop reaches the helper, which answers after 2 s that capture is
  // released; meanwhile the lock the worker settles each request under is
  // taken elsewhere, so the worker cannot finish the stop until well after
  // the close timer.
  auto link = bridge_->link();
  // Taken before the close, so the printed figure covers the whole wait the user would see.
  const auto start = std::chrono::steady_clock::now();
  gtk_window_close(window_);
  // Waits until the close is under way before the lock is taken, so that the lock delays the
  // stop's completion and not its start.
  ASSERT_TRUE(iterateUntil([&] { return bridge_->close_pending(); }, 5000));
  // Atomic because this thread sets it while the holder thread polls it.
  std::atomic<bool> release{false};
  std::promise<void> locked;
  std::thread holder([&] {
    std::lock_guard lock(link->mutex());
    locked.set_value();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // Goes on once the holder really has the mutex; otherwise the worker could settle the stop first
  // and the window would close.
  locked.get_future().wait();
  // The mutex is still held here, so the dialog has to come from the close timer and not from a
  // finished stop.
  EXPECT_TRUE(iterateUntil([&] { return dialogShown(); }, 25000));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "[figure] close-refused dialog after " << elapsed.count() << " ms\n";
  EXPECT_NE(window_, nullptr);
  // Must come before join(): the holder loops until it sees this, and the worker gets the mutex
  // after that.
  release = true;
  holder.join();
  iterateFor(1500);  // the late, successful stop completes
  EXPECT_NE(window_, nullptr) << "a late completion closed the window";
  auto requests = recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["method"], "stop");

  // A second close attempt starts a new stop, which now goes through.
  ASSERT_EQ(servant("scripted 2 active"), "ok");
  gtk_window_close(window_);
  EXPECT_TRUE(iterateUntil([&] { return window_ == nullptr; }, 10000)) << "the window stayed";
}

}  // namespace
}  // namespace velnor::test

int main(int argc, char** argv) {
  bool listing = false;
  // Listing the tests needs neither root nor a display, so a build can discover them as an
  // ordinary user.
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "SKIPPED: GUI tests need root to set up their private desktop session\n");
      // Exit code 77 is the usual convention for a skipped test, so a run without root does not
      // count as a failure.
      return 77;
    }
    try {
      // The order is fixed: the session needs root to be set up, the servant is forked while this
      // process is still root and needs the session user's uid, and privileges are dropped last.
      velnor::test::gui::startSession();
      velnor::test::startServant(velnor::test::gui::session().user.uid);
      velnor::test::gui::becomeSessionUser();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "GUI session: %s\n", e.what());
      return 1;
    }
    // Runs after the change of user, so GTK connects to the private display as the desktop user.
    // It removes its own options before GoogleTest reads the rest.
    gtk_init(&argc, &argv);
  }
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // Ends the private session before returning, since it was started outside GoogleTest and no
  // fixture takes it down.
  if (!listing) velnor::test::gui::stopSession();
  return status;
}
