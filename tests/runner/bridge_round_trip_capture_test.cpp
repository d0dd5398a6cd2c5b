// The whole way from the UI's calls to installed capture and back: the bridge
// in-process as the desktop user (stand-in messenger, no window), the real
// helper started as root for that user and bound to this process, so that
// "activate" reuses it. Needs the nftables queue expression (capture lane).
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runner/bridge.h"
#include "tests/runner/root_servant.h"
#include "tests/runner/ui_call_support.h"
#include "tests/support/hex.h"
#include "tests/support/sandbox.h"

namespace velnor::test {
namespace {

using Json = nlohmann::json;

constexpr uid_t kUid = 4271;
// The revision that the update, the snapshot, activate and resume share. They have to agree, or
// the bridge refuses the call or leaves the node protection out.
const std::string kRevision = hex64(0xb1);
const std::string kRuntime(32, 'c');

// Needs a non-null value. Types without a case, floating-point numbers among them, come back as
// JSON null.
Json toJson(FlValue* v) {
  switch (fl_value_get_type(v)) {
    case FL_VALUE_TYPE_BOOL:
      return fl_value_get_bool(v);
    case FL_VALUE_TYPE_INT:
      return fl_value_get_int(v);
    case FL_VALUE_TYPE_STRING:
      return fl_value_get_string(v);
    case FL_VALUE_TYPE_LIST: {
      Json a = Json::array();
      for (size_t i = 0; i < fl_value_get_length(v); ++i) a.push_back(toJson(fl_value_get_list_value(v, i)));
      return a;
    }
    case FL_VALUE_TYPE_MAP: {
      Json o = Json::object();
      for (size_t i = 0; i < fl_value_get_length(v); ++i)
        o[fl_value_get_string(fl_value_get_map_key(v, i))] = toJson(fl_value_get_map_value(v, i));
      return o;
    }
    default:
      return nullptr;
  }
}

// Fixture with one bridge and a blocking call(): each step waits for its answer before the next is
// sent, because here the sequence of states is tested and not the queueing.
class BridgeRoundTripTest : public ::testing::Test {
 protected:
  // The null window leaves the close gate out; stopping is done by an explicit call.
  void SetUp() override {
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    engine_ = fl_engine_new(project);
    bridge_ = std::make_unique<app_traffic::Bridge>(fl_engine_get_binary_messenger(engine_), nullptr);
  }
  // The bridge goes before the engine whose messenger it uses. The servant is cleared last, when
  // no client is left to talk to the helper.
  void TearDown() override {
    bridge_.reset();
    g_clear_object(&engine_);
    servant("clear");
  }
  // The success value of a call, or {"error": message}.
  Json call(const char* method, const Json& argument = nullptr) {
    // Stays null unless an object is passed, so call("status") sends no arguments at all.
    g_autoptr(FlValue) args = nullptr;
    if (argument.is_object()) {
      args = fl_value_new_map();
      // Values have to be strings, as get<std::string>() throws on other types. Snapshots and
      // protection updates are therefore passed as dumped JSON text.
      for (auto& [k, v] : argument.items()) fl_value_set_string_take(args, k.c_str(), fl_value_new_string(v.get<std::string>().c_str()));
    }
    struct Outcome {
      bool done = false;
      FlMethodResponse* response = nullptr;
    } outcome;
    fl_ui_invoke_method(
        engine_, "velnor/app-traffic", method, args, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Outcome*>(data);
          // The error detail is dropped: a failed call leaves a null response, which is reported
          // below as "no answer".
          o->response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, nullptr);
          o->done = true;
        },
        &outcome);
    // The real-kernel lane runs several times slower than this machine.
    iterateUntil([&] { return outcome.done; }, 120000);
    // Takes over the reference returned by the finish call, so it is released on each of the
    // returns below.
    g_autoptr(FlMethodResponse) response = outcome.response;
    // Failures take the shape of an answer with an "error" key, so expectBridgeFields() catches
    // them like an error reported inside a success.
    if (response == nullptr) return {{"error", "no answer"}};
    if (FL_IS_METHOD_ERROR_RESPONSE(response))
      return {{"error", fl_method_error_response_get_message(FL_METHOD_ERROR_RESPONSE(response))}};
    if (!FL_IS_METHOD_SUCCESS_RESPONSE(response)) return {{"error", "not implemented"}};
    return toJson(fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response)));
  }
  // The defaults differ from the expected values, so a missing field fails. Diagnostics version 2
  // shows that the answer involved the helper: without one the bridge reports 0.
  static void expectBridgeFields(const Json& answer) {
    EXPECT_EQ(answer.value("routing_policy_bridge_version", 0), 3);
    EXPECT_EQ(answer.value("system_protection_bridge_version", 0), 3);
    EXPECT_EQ(answer.value("diagnostics_bridge_version", 0), 2);
    EXPECT_EQ(answer.value("diagnostics_version", 0), 2);
    EXPECT_EQ(answer.value("supported", false), true);
    EXPECT_FALSE(answer.contains("error")) << answer;
  }

  FlEngine* engine_ = nullptr;
  std::unique_ptr<app_traffic::Bridge> bridge_;
};

TEST_F(BridgeRoundTripTest, PreparesActivatesPausesResumesAndStopsThroughTheRealHelper) {
  // The default is true, so an error or an answer without "active" fails too. This first status
  // also tells the bridge that capture is released, which lets the update below be answered
  // without a helper.
  ASSERT_EQ(call("status").value("active", true), false);  // nothing yet: capture released
  // Binding the helper to this process is what spares "activate" from having to start a privileged
  // helper of its own.
  ASSERT_EQ(servant("helper " + std::to_string(::getpid())), "ok");

  // One node with one endpoint at sequence 4; the status after activation must give back exactly
  // these figures.
  Json nodes = {{"runtime_id", kRuntime},
                {"revision", kRevision},
                {"sequence", 4},
                {"nodes", Json::array({{{"node_id", hex64(0x77)},
                                        {"endpoints", Json::array({{{"ip", "198.51.100.7"},
                                                                    {"port", 443},
                                                                    {"protocol", "tcp"}}})}}})}};
  // Sent before "prepare", because the bridge adds the stored update to the next snapshot with the
  // same revision.
  Json accepted = call("updateNodeProtection", {{"protection", nodes.dump()}});
  EXPECT_EQ(accepted.value("capture_released", false), true) << accepted;

  Json rule = {{"id", "rule-0"},
               {"enabled", true},
               {"applications", Json::array({{{"platform", "linux"}, {"path", "/usr/bin/curl"}, {"name", "curl"}, {"match_kind", "executable"}}})},
               {"action", "node"},
               {"node_tag", "hk-1"},
               {"username", hex64(0x1000)},
               {"password", hex64(0x2000)}};
  Json snapshot = {{"schema_version", 2},         {"revision", kRevision},            {"host", "127.0.0.1"},
                   {"port", 10808},               {"default_username", hex64(1)},     {"default_password", hex64(2)},
                   {"fallback_action", "global"}, {"rules", Json::array({rule})}};

  Json prepared = call("prepare", {{"snapshot", snapshot.dump()}});
  expectBridgeFields(prepared);
  EXPECT_EQ(prepared["revision"], kRevision);
  EXPECT_EQ(prepared["active"], false);
  // Preparing hands over the rules but installs nothing, so traffic is still untouched at this
  // point.
  EXPECT_EQ(prepared["capture_released"], true);

  // Names the prepared revision; another one would be refused as a mismatch.
  Json activated = call("activate", {{"revision", kRevision}});
  expectBridgeFields(activated);
  EXPECT_EQ(activated["active"], true);
  EXPECT_EQ(activated["capture_released"], false);
  EXPECT_EQ(activated["paused"], false);
  EXPECT_EQ(activated["revision"], kRevision);

  Json routing = call("status");
  expectBridgeFields(routing);
  EXPECT_EQ(routing["active"], true);
  EXPECT_EQ(routing["ready"], true) << routing;
  EXPECT_EQ(routing["paused"], false);
  EXPECT_EQ(routing["system_protection_state"], "ready");
  EXPECT_EQ(routing["system_protection_ready"], true);
  // The runtime, sequence and endpoint count were not in the snapshot sent by the test. Finding
  // them here shows that the update travelled through the bridge into the helper.
  EXPECT_EQ(routing["node_protection_runtime"], kRuntime);
  EXPECT_EQ(routing["node_protection_sequence"], 4);
  EXPECT_EQ(routing["node_protection_endpoints"], 1);
  EXPECT_EQ(routing["revision"], kRevision);

  Json paused = call("pause");
  expectBridgeFields(paused);
  EXPECT_EQ(paused["paused"], true);
  // Paused capture is not ready, which is how the UI tells it from working capture; resume has to
  // turn both values back.
  EXPECT_EQ(paused["ready"], false);

  // Needs the revision again, as activate does, but no new "prepare": the prepared snapshot
  // outlives the pause.
  Json resumed = call("resume", {{"revision", kRevision}});
  expectBridgeFields(resumed);
  EXPECT_EQ(resumed["active"], true);
  EXPECT_EQ(resumed["paused"], false);
  EXPECT_EQ(resumed["ready"], true);

  Json stopped = call("stop");
  expectBridgeFields(stopped);
  EXPECT_EQ(stopped["active"], false);
  // Released, not just inactive: this is the state in which nothing of the capture is left
  // installed.
  EXPECT_EQ(stopped["capture_released"], true);

  // Nothing in any answer carries the credentials.
  for (const Json& answer : {prepared, activated, routing, paused, resumed, stopped})
    for (const std::string& secret : {hex64(2), hex64(0x2000), hex64(0x1000)})
      EXPECT_EQ(answer.dump().find(secret), std::string::npos);
}

}  // namespace
}  // namespace velnor::test

int main(int argc, char** argv) {
  bool listing = false;
  // Listing the tests must work without root, so the sandbox, the servant and the change of user
  // are skipped for it.
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "SKIPPED: this test needs root (it runs in private namespaces)\n");
      // 77 is the usual exit code for a skipped test.
      return 77;
    }
    // Comes first, so that the user, the servant and the helper it starts later belong to the
    // private namespaces and not to the host.
    velnor::test::enterSandbox();
    auto user = velnor::test::addTestUser(velnor::test::kUid);
    // Forked while this process is still root: after the change of user below it could no longer
    // create a root process.
    velnor::test::startServant(user.uid);
    // Groups first, then the group id, the user id last: once the user id is given up, the process
    // may no longer change its groups. Setting the real, effective and saved ids together leaves
    // no way back to root, so the bridge really runs as the desktop user.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      std::fprintf(stderr, "cannot become the test user\n");
      return 1;
    }
    ::setenv("HOME", user.home.c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
