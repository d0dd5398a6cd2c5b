// The UI's remote end on D-Bus, driven in-process as the session's user: an
// engine serves it on one bus connection and the tests call it from another,
// with a test channel on the engine's messenger standing in for the client.
#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runner/ui_call_support.h"

namespace {

using velnor::test::iterateUntil;

constexpr char kTestChannel[] = "test/remote";

// A rendering that keeps the value types apart (1 and 1.0 differ).
std::string typed(FlValue* value) {
  switch (fl_value_get_type(value)) {
    case FL_VALUE_TYPE_NULL: return "null";
    case FL_VALUE_TYPE_BOOL: return fl_value_get_bool(value) ? "bool:true" : "bool:false";
    case FL_VALUE_TYPE_INT: return "int:" + std::to_string(fl_value_get_int(value));
    case FL_VALUE_TYPE_FLOAT: {
      g_autofree gchar* text = fl_value_to_string(value);
      return std::string("float:") + text;
    }
    case FL_VALUE_TYPE_STRING: return std::string("str:") + fl_value_get_string(value);
    case FL_VALUE_TYPE_LIST: {
      std::string out = "[";
      for (size_t n = 0; n < fl_value_get_length(value); ++n)
        out += (n ? "," : "") + typed(fl_value_get_list_value(value, n));
      return out + "]";
    }
    case FL_VALUE_TYPE_MAP: {
      std::string out = "{";
      for (size_t n = 0; n < fl_value_get_length(value); ++n)
        out += (n ? "," : "") + typed(fl_value_get_map_key(value, n)) + "=" +
               typed(fl_value_get_map_value(value, n));
      return out + "}";
    }
  }
  return "?";
}

GDBusConnection* newBusConnection() {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(connection, nullptr) << (error ? error->message : "");
  return connection;
}

struct Outcome {
  bool done = false;
  std::string answer;     // the JSON text on success
  std::string errorName;  // the D-Bus error name on failure
};

// Starts InvokeMethod on `destination` from `caller`; the outcome fills in
// once the main loop has run far enough.
void startInvoke(GDBusConnection* caller, const std::string& destination, const char* channel,
                 const char* method, const char* arguments, Outcome* outcome) {
  g_dbus_connection_call(
      caller, destination.c_str(), FL_UI_REMOTE_OBJECT_PATH, FL_UI_REMOTE_INTERFACE, "InvokeMethod",
      g_variant_new("(sss)", channel, method, arguments), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          const gchar* text = nullptr;
          g_variant_get(reply, "(&s)", &text);
          o->answer = text;
        } else {
          g_autofree gchar* name = g_dbus_error_get_remote_error(error);
          o->errorName = name ? name : std::string("local: ") + error->message;
        }
        o->done = true;
      },
      outcome);
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fl_dart_project_new();
    engine_ = fl_engine_new(project_);
    server_ = newBusConnection();
    caller_ = newBusConnection();
    ASSERT_TRUE(server_ && caller_);
    g_autoptr(GError) error = nullptr;
    registration_ = fl_ui_remote_register(engine_, server_, &error);
    ASSERT_NE(registration_, 0u) << error->message;

    g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
    channel_ = fl_method_channel_new(fl_engine_get_binary_messenger(engine_), kTestChannel,
                                     FL_METHOD_CODEC(codec));
    fl_method_channel_set_method_call_handler(channel_, handle, this, nullptr);
  }

  void TearDown() override {
    if (registration_) g_dbus_connection_unregister_object(server_, registration_);
    g_clear_object(&held_);
    g_clear_object(&channel_);
    g_clear_object(&engine_);
    g_clear_object(&project_);
    g_clear_object(&server_);
    g_clear_object(&caller_);
  }

  // What the test channel does is named by the method.
  static void handle(FlMethodChannel*, FlMethodCall* call, gpointer data) {
    auto* self = static_cast<RemoteTest*>(data);
    std::string method = fl_method_call_get_name(call);
    FlValue* args = fl_method_call_get_args(call);
    self->received_.push_back(method + " " + typed(args));
    if (method == "echo") {
      fl_method_call_respond_success(call, args, nullptr);
    } else if (method == "fail") {
      fl_method_call_respond_error(call, "app_traffic", "应用分流控制通道超时", args, nullptr);
    } else if (method == "fail_bare") {
      fl_method_call_respond_error(call, "bare", nullptr, nullptr, nullptr);
    } else if (method == "hold") {
      self->held_ = FL_METHOD_CALL(g_object_ref(call));
    } else if (method == "nan") {
      g_autoptr(FlValue) nan = fl_value_new_float(std::nan(""));
      fl_method_call_respond_success(call, nan, nullptr);
    } else if (method == "drop") {
      // Left unanswered: the messenger answers empty once the call is gone.
    } else {
      fl_method_call_respond_not_implemented(call, nullptr);
    }
  }

  Outcome invoke(const char* method, const char* arguments, const char* channel = kTestChannel) {
    Outcome outcome;
    startInvoke(caller_, g_dbus_connection_get_unique_name(server_), channel, method, arguments, &outcome);
    EXPECT_TRUE(iterateUntil([&] { return outcome.done; }, 20000)) << method;
    return outcome;
  }

  FlDartProject* project_ = nullptr;
  FlEngine* engine_ = nullptr;
  GDBusConnection* server_ = nullptr;
  GDBusConnection* caller_ = nullptr;
  guint registration_ = 0;
  FlMethodChannel* channel_ = nullptr;
  FlMethodCall* held_ = nullptr;
  std::vector<std::string> received_;
};

TEST_F(RemoteTest, ArgumentsReachTheChannelTypedAndAnswersComeBackAsJson) {
  struct Case {
    const char* arguments;
    const char* received;  // as the channel sees it
    const char* answer;
  };
  const Case cases[] = {
      {"null", "null", R"({"result":null})"},
      {" true ", "bool:true", R"({"result":true})"},
      {"false", "bool:false", R"({"result":false})"},
      {"42", "int:42", R"({"result":42})"},
      {"-9223372036854775808", "int:-9223372036854775808", R"({"result":-9223372036854775808})"},
      {"9223372036854775807", "int:9223372036854775807", R"({"result":9223372036854775807})"},
      // Beyond 64 bits an integer is no longer one.
      {"9223372036854775808", "float:9.2233720368547758e+18", R"({"result":9.223372036854776e+18})"},
      {"1.5", "float:1.5", R"({"result":1.5})"},
      {"1.0", "float:1", R"({"result":1.0})"},
      {"-2e3", "float:-2000", R"({"result":-2000.0})"},
      {R"("应用 \"分流\"\n")", "str:应用 \"分流\"\n", R"({"result":"应用 \"分流\"\n"})"},
      {R"([1, "a", [true, null], {}])", "[int:1,str:a,[bool:true,null],{}]", R"({"result":[1,"a",[true,null],{}]})"},
      {R"({"revision": "ab", "rules": [{"id": 7, "weight": 0.5}], "empty": []})",
       "{str:revision=str:ab,str:rules=[{str:id=int:7,str:weight=float:0.5}],str:empty=[]}",
       R"({"result":{"revision":"ab","rules":[{"id":7,"weight":0.5}],"empty":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    received_.clear();
    Outcome outcome = invoke("echo", c.arguments);
    EXPECT_EQ(outcome.errorName, "");
    EXPECT_EQ(received_, std::vector<std::string>{std::string("echo ") + c.received});
    EXPECT_EQ(outcome.answer, c.answer);
  }
}

TEST_F(RemoteTest, ErrorsAndMissingHandlersHaveTheirOwnAnswerShapes) {
  struct Case {
    const char* channel;
    const char* method;
    const char* arguments;
    const char* answer;
  };
  const Case cases[] = {
      {kTestChannel, "fail", R"({"step":"prepare"})",
       R"({"error":{"code":"app_traffic","message":"应用分流控制通道超时","details":{"step":"prepare"}}})"},
      {kTestChannel, "fail_bare", "null", R"({"error":{"code":"bare","message":null,"details":null}})"},
      {kTestChannel, "unknown", "null", R"({"not_implemented":true})"},
      {kTestChannel, "drop", "null", R"({"not_implemented":true})"},
      {"nobody/listens", "status", "null", R"({"not_implemented":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.method);
    Outcome outcome = invoke(c.method, c.arguments, c.channel);
    EXPECT_EQ(outcome.errorName, "");
    EXPECT_EQ(outcome.answer, c.answer);
  }
}

TEST_F(RemoteTest, MalformedArgumentsAreRefusedBeforeTheChannelSeesThem) {
  for (const char* arguments : {"", "{", "[1,]", "nul", "1 2", "{'a': 1}", "NaN", "\"open"}) {
    SCOPED_TRACE(arguments);
    Outcome outcome = invoke("echo", arguments);
    EXPECT_EQ(outcome.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(outcome.answer, "");
  }
  EXPECT_TRUE(received_.empty());
}

TEST_F(RemoteTest, TheReplyWaitsUntilTheChannelHasAnswered) {
  Outcome outcome;
  startInvoke(caller_, g_dbus_connection_get_unique_name(server_), kTestChannel, "hold", "[1]", &outcome);
  ASSERT_TRUE(iterateUntil([&] { return held_ != nullptr; }));
  // Give a premature reply every chance to arrive.
  Outcome probe = invoke("echo", "2");
  EXPECT_EQ(probe.answer, R"({"result":2})");
  EXPECT_FALSE(outcome.done);

  g_autoptr(FlValue) result = fl_value_new_string("late");
  ASSERT_TRUE(fl_method_call_respond_success(held_, result, nullptr));
  ASSERT_TRUE(iterateUntil([&] { return outcome.done; }));
  EXPECT_EQ(outcome.answer, R"({"result":"late"})");
}

TEST_F(RemoteTest, AnAnswerWithoutJsonFormFailsTheCall) {
  Outcome outcome = invoke("nan", "null");
  EXPECT_EQ(outcome.errorName, "org.freedesktop.DBus.Error.Failed");
}

TEST_F(RemoteTest, CallsAfterTheEngineShutDownOrWentAwayFail) {
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine_);
  FL_BINARY_MESSENGER_GET_IFACE(messenger)->shutdown(messenger);
  EXPECT_EQ(invoke("echo", "1").errorName, "org.freedesktop.DBus.Error.Failed");

  g_clear_object(&channel_);
  g_clear_object(&engine_);
  EXPECT_EQ(invoke("echo", "1").errorName, "org.freedesktop.DBus.Error.Failed");
  EXPECT_TRUE(received_.empty());
}

// A host exports the object before it has an engine (before it owns its
// name): calls wait for the engine, and only the offered channels are served.
TEST(RemoteExportTest, CallsWaitForTheFirstEngineAndOnlyOfferedChannelsAreServed) {
  g_autoptr(GDBusConnection) server = newBusConnection();
  g_autoptr(GDBusConnection) caller = newBusConnection();
  const gchar* const channels[] = {kTestChannel, nullptr};
  g_autoptr(GError) error = nullptr;
  const guint id = fl_ui_remote_export(server, channels, &error);
  ASSERT_NE(id, 0u) << error->message;
  const std::string destination = g_dbus_connection_get_unique_name(server);

  Outcome early, other, malformed;
  startInvoke(caller, destination, kTestChannel, "echo", "[1]", &early);
  startInvoke(caller, destination, "window_manager", "show", "null", &other);
  startInvoke(caller, destination, kTestChannel, "echo", "{", &malformed);
  ASSERT_TRUE(iterateUntil([&] { return other.done && malformed.done; }));
  EXPECT_EQ(other.answer, R"({"not_implemented":true})");
  EXPECT_EQ(malformed.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_FALSE(early.done) << early.answer << early.errorName;

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  g_autoptr(FlEngine) engine = fl_engine_new(project);
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_autoptr(FlMethodChannel) channel =
      fl_method_channel_new(fl_engine_get_binary_messenger(engine), kTestChannel, FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(
      channel,
      [](FlMethodChannel*, FlMethodCall* call, gpointer) {
        fl_method_call_respond_success(call, fl_method_call_get_args(call), nullptr);
      },
      nullptr, nullptr);
  ASSERT_TRUE(iterateUntil([&] { return early.done; }));
  EXPECT_EQ(early.answer, R"({"result":[1]})");

  Outcome later;
  startInvoke(caller, destination, kTestChannel, "echo", R"({"a":2})", &later);
  ASSERT_TRUE(iterateUntil([&] { return later.done; }));
  EXPECT_EQ(later.answer, R"({"result":{"a":2}})");
  fl_ui_remote_unexport(server, id);
}

TEST(RemoteApplicationTest, AnEngineServesItselfUnderTheApplicationsNameWhileItLives) {
  g_autoptr(GApplication) application = g_application_new("io.velnor.Desktop", G_APPLICATION_DEFAULT_FLAGS);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(g_application_register(application, nullptr, &error)) << error->message;
  ASSERT_FALSE(g_application_get_is_remote(application));

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  FlEngine* engine = fl_engine_new(project);
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_autoptr(FlMethodChannel) channel =
      fl_method_channel_new(fl_engine_get_binary_messenger(engine), kTestChannel, FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(
      channel,
      [](FlMethodChannel*, FlMethodCall* call, gpointer) {
        fl_method_call_respond_success(call, fl_method_call_get_args(call), nullptr);
      },
      nullptr, nullptr);

  g_autoptr(GDBusConnection) caller = newBusConnection();
  Outcome served;
  startInvoke(caller, "io.velnor.Desktop", kTestChannel, "echo", R"({"a":[1]})", &served);
  ASSERT_TRUE(iterateUntil([&] { return served.done; }));
  EXPECT_EQ(served.answer, R"({"result":{"a":[1]}})");

  g_object_unref(engine);
  Outcome gone;
  startInvoke(caller, "io.velnor.Desktop", kTestChannel, "echo", "1", &gone);
  ASSERT_TRUE(iterateUntil([&] { return gone.done; }));
  EXPECT_EQ(gone.answer, "");
  EXPECT_EQ(gone.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
}

}  // namespace
