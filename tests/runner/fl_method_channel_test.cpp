#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/runner/ui_call_support.h"

namespace {

using velnor::test::invokeFromUi;
using velnor::test::iterateUntil;

class FlMethodChannelTest : public ::testing::Test {
 protected:
  FlMethodChannelTest() {
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    engine_ = fl_engine_new(project);
    codec_ = fl_standard_method_codec_new();
  }
  ~FlMethodChannelTest() override {
    g_clear_object(&codec_);
    g_clear_object(&engine_);
  }
  FlBinaryMessenger* messenger() { return fl_engine_get_binary_messenger(engine_); }
  FlMethodChannel* channel(const char* name) {
    return fl_method_channel_new(messenger(), name, FL_METHOD_CODEC(codec_));
  }
  void shutdownMessenger() {
    FL_BINARY_MESSENGER_GET_IFACE(messenger())->shutdown(messenger());
  }

  FlEngine* engine_ = nullptr;
  FlStandardMethodCodec* codec_ = nullptr;
};

// Answers "echo" with its arguments, "fail" with an error carrying them, and
// everything else as not implemented.
void answer(FlMethodChannel*, FlMethodCall* call, gpointer) {
  const gchar* name = fl_method_call_get_name(call);
  if (std::strcmp(name, "echo") == 0)
    fl_method_call_respond_success(call, fl_method_call_get_args(call), nullptr);
  else if (std::strcmp(name, "fail") == 0)
    fl_method_call_respond_error(call, "app_traffic", "refused", fl_method_call_get_args(call), nullptr);
  else
    fl_method_call_respond_not_implemented(call, nullptr);
}

TEST_F(FlMethodChannelTest, CarriesCallsAndEveryKindOfAnswerBetweenUiAndHandler) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  fl_method_channel_set_method_call_handler(ch, answer, nullptr, nullptr);
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "path", fl_value_new_string("/usr/bin/true"));
  fl_value_set_string_take(args, "n", fl_value_new_int(int64_t{1} << 40));

  g_autoptr(FlMethodResponse) echoed = invokeFromUi(engine_, "velnor/test", "echo", args);
  ASSERT_TRUE(FL_IS_METHOD_SUCCESS_RESPONSE(echoed));
  EXPECT_TRUE(fl_value_equal(fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(echoed)), args));

  g_autoptr(FlMethodResponse) failed = invokeFromUi(engine_, "velnor/test", "fail", args);
  ASSERT_TRUE(FL_IS_METHOD_ERROR_RESPONSE(failed));
  auto* error = FL_METHOD_ERROR_RESPONSE(failed);
  EXPECT_STREQ(fl_method_error_response_get_code(error), "app_traffic");
  EXPECT_STREQ(fl_method_error_response_get_message(error), "refused");
  EXPECT_TRUE(fl_value_equal(fl_method_error_response_get_details(error), args));

  g_autoptr(FlMethodResponse) unknown = invokeFromUi(engine_, "velnor/test", "Echo", nullptr);
  EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(unknown));

  g_autoptr(FlMethodResponse) nobody = invokeFromUi(engine_, "velnor/nobody", "echo", nullptr);
  EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(nobody));
}

TEST_F(FlMethodChannelTest, HandlerRunsFromTheMainLoopNotInsideTheCall) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  int calls = 0;
  fl_method_channel_set_method_call_handler(
      ch,
      [](FlMethodChannel*, FlMethodCall* call, gpointer data) {
        ++*static_cast<int*>(data);
        fl_method_call_respond_success(call, nullptr, nullptr);
      },
      &calls, nullptr);
  bool answered = false;
  fl_ui_invoke_method(
      engine_, "velnor/test", "x", nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        g_autoptr(FlMethodResponse) r = fl_ui_invoke_method_finish(FL_ENGINE(source), result, nullptr);
        *static_cast<bool*>(data) = r != nullptr;
      },
      &answered);
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(iterateUntil([&] { return answered; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(FlMethodChannelTest, ACallIsAnsweredOnlyOnce) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  bool second = true;
  GError* secondError = nullptr;
  struct Seen {
    bool* second;
    GError** error;
  } seen{&second, &secondError};
  fl_method_channel_set_method_call_handler(
      ch,
      [](FlMethodChannel*, FlMethodCall* call, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        fl_method_call_respond_success(call, nullptr, nullptr);
        *s->second = fl_method_call_respond_not_implemented(call, s->error);
      },
      &seen, nullptr);
  g_autoptr(FlMethodResponse) response = invokeFromUi(engine_, "velnor/test", "x", nullptr);
  EXPECT_TRUE(FL_IS_METHOD_SUCCESS_RESPONSE(response));
  EXPECT_FALSE(second);
  EXPECT_TRUE(g_error_matches(secondError, FL_BINARY_MESSENGER_ERROR, FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED));
  g_clear_error(&secondError);
}

TEST_F(FlMethodChannelTest, ACallReleasedUnansweredGetsAnEmptyAnswer) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  FlMethodCall* kept = nullptr;
  fl_method_channel_set_method_call_handler(
      ch,
      [](FlMethodChannel*, FlMethodCall* call, gpointer data) {
        *static_cast<FlMethodCall**>(data) = FL_METHOD_CALL(g_object_ref(call));
      },
      &kept, nullptr);
  bool done = false;
  FlMethodResponse* response = nullptr;
  struct Out {
    bool* done;
    FlMethodResponse** response;
  } out{&done, &response};
  fl_ui_invoke_method(
      engine_, "velnor/test", "x", nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        *o->response = fl_ui_invoke_method_finish(FL_ENGINE(source), result, nullptr);
        *o->done = true;
      },
      &out);
  ASSERT_TRUE(iterateUntil([&] { return kept != nullptr; }));
  EXPECT_FALSE(done);
  g_object_unref(kept);
  ASSERT_TRUE(iterateUntil([&] { return done; }));
  EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(response));
  g_clear_object(&response);
}

TEST_F(FlMethodChannelTest, ReplacingAHandlerDestroysTheOldOne) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  int destroyed = 0;
  fl_method_channel_set_method_call_handler(ch, answer, &destroyed, [](gpointer d) { ++*static_cast<int*>(d); });
  EXPECT_EQ(destroyed, 0);
  fl_method_channel_set_method_call_handler(ch, answer, nullptr, nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(FlMethodChannelTest, ShutdownDropsEveryHandlerAndRefusesLaterTraffic) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  int methodHandlerDestroyed = 0;
  int rawHandlerDestroyed = 0;
  auto count = [](gpointer d) { ++*static_cast<int*>(d); };
  fl_method_channel_set_method_call_handler(ch, answer, &methodHandlerDestroyed, count);
  fl_binary_messenger_set_message_handler_on_channel(
      messenger(), "velnor/raw",
      [](FlBinaryMessenger*, const gchar*, GBytes*, FlBinaryMessengerResponseHandle*, gpointer) {},
      &rawHandlerDestroyed, count);

  shutdownMessenger();
  EXPECT_EQ(methodHandlerDestroyed, 1);
  EXPECT_EQ(rawHandlerDestroyed, 1);

  g_autoptr(GError) error = nullptr;
  g_autoptr(FlMethodResponse) response = invokeFromUi(engine_, "velnor/test", "echo", nullptr, &error);
  EXPECT_EQ(response, nullptr);
  EXPECT_TRUE(g_error_matches(error, FL_BINARY_MESSENGER_ERROR, FL_BINARY_MESSENGER_ERROR_CLOSED));

  int lateDestroyed = 0;
  fl_method_channel_set_method_call_handler(ch, answer, &lateDestroyed, count);
  EXPECT_EQ(lateDestroyed, 1);
  shutdownMessenger();
  EXPECT_EQ(methodHandlerDestroyed, 1);
}

TEST_F(FlMethodChannelTest, APendingUiCallKeepsTheEngineAliveUntilAnswered) {
  g_autoptr(FlMethodChannel) ch = channel("velnor/test");
  FlMethodCall* kept = nullptr;
  fl_method_channel_set_method_call_handler(
      ch,
      [](FlMethodChannel*, FlMethodCall* call, gpointer data) {
        *static_cast<FlMethodCall**>(data) = FL_METHOD_CALL(g_object_ref(call));
      },
      &kept, nullptr);
  bool finalised = false;
  g_object_weak_ref(G_OBJECT(engine_), [](gpointer d, GObject*) { *static_cast<bool*>(d) = true; }, &finalised);
  fl_ui_invoke_method(engine_, "velnor/test", "x", nullptr, nullptr,
                      [](GObject* s, GAsyncResult* r, gpointer) {
                        g_autoptr(FlMethodResponse) response = fl_ui_invoke_method_finish(FL_ENGINE(s), r, nullptr);
                      },
                      nullptr);
  ASSERT_TRUE(iterateUntil([&] { return kept != nullptr; }));
  g_clear_object(&engine_);
  EXPECT_FALSE(finalised);
  fl_method_call_respond_success(kept, nullptr, nullptr);
  g_object_unref(kept);
  EXPECT_TRUE(iterateUntil([&] { return finalised; }));
}

}  // namespace
