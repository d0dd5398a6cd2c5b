#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

class FlJsonMessageCodecTest : public ::testing::Test {
 protected:
  std::string encode(FlValue* value) {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* text = fl_json_message_codec_encode(codec_, value, &error);
    EXPECT_NE(text, nullptr) << (error ? error->message : "");
    return text ? text : "";
  }
  std::string roundTrip(const char* text) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(FlValue) value = fl_json_message_codec_decode(codec_, text, &error);
    EXPECT_NE(value, nullptr) << (error ? error->message : "");
    return value ? encode(value) : "";
  }
  FlJsonMessageCodec* codec_ = fl_json_message_codec_new();
  ~FlJsonMessageCodecTest() override { g_object_unref(codec_); }
};

TEST_F(FlJsonMessageCodecTest, EncodesCompactJsonInMapOrder) {
  g_autoptr(FlValue) map = fl_value_new_map();
  fl_value_set_string_take(map, "b", fl_value_new_int(1));
  FlValue* list = fl_value_new_list();
  fl_value_append_take(list, fl_value_new_bool(true));
  fl_value_append_take(list, fl_value_new_null());
  fl_value_append_take(list, fl_value_new_string("x\"y\n"));
  fl_value_set_string_take(map, "a", list);
  fl_value_set_string_take(map, "c", fl_value_new_float(1.5));
  fl_value_set_string_take(map, "d", fl_value_new_string("\xe5\x88\x86\xe6\xb5\x81"));
  EXPECT_EQ(encode(map), "{\"b\":1,\"a\":[true,null,\"x\\\"y\\n\"],\"c\":1.5,\"d\":\"\xe5\x88\x86\xe6\xb5\x81\"}");
}

TEST_F(FlJsonMessageCodecTest, RefusesValuesJsonCannotCarry) {
  struct Case {
    const char* name;
    FlValue* value;
    int code;
  };
  FlValue* intKeyed = fl_value_new_map();
  fl_value_set_take(intKeyed, fl_value_new_int(1), fl_value_new_null());
  FlValue* nested = fl_value_new_list();
  fl_value_append_take(nested, fl_value_new_float(INFINITY));
  Case cases[] = {
      {"map with an integer key", intKeyed, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_OBJECT_KEY_TYPE},
      {"not a number", fl_value_new_float(NAN), FL_JSON_MESSAGE_CODEC_ERROR_INVALID_NUMBER},
      {"infinity inside a list", nested, FL_JSON_MESSAGE_CODEC_ERROR_INVALID_NUMBER},
      {"string that is not UTF-8", fl_value_new_string("\xff"), FL_JSON_MESSAGE_CODEC_ERROR_INVALID_UTF8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* text = fl_json_message_codec_encode(codec_, c.value, &error);
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(g_error_matches(error, FL_JSON_MESSAGE_CODEC_ERROR, c.code));
    fl_value_unref(c.value);
  }
}

TEST_F(FlJsonMessageCodecTest, DecodesKeepingMemberOrderAndNumberKinds) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  Case cases[] = {
      {"{ \"z\": 1, \"a\": {\"k\": \"v\"} }", "{\"z\":1,\"a\":{\"k\":\"v\"}}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"[9223372036854775807, -5, 1e3, 0.25]", "[9223372036854775807,-5,1000.0,0.25]"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"\"\\u5206\"", "\"\xe5\x88\x86\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roundTrip(c.text), c.encoded);
  }
  g_autoptr(FlValue) big = fl_json_message_codec_decode(codec_, "[9223372036854775807, 1e3]", nullptr);
  EXPECT_EQ(fl_value_get_type(fl_value_get_list_value(big, 0)), FL_VALUE_TYPE_INT);
  EXPECT_EQ(fl_value_get_type(fl_value_get_list_value(big, 1)), FL_VALUE_TYPE_FLOAT);
}

TEST_F(FlJsonMessageCodecTest, ReadsTextUpToItsFirstZeroByte) {
  const char text[] = "{\"a\":1}\0trailing garbage";
  EXPECT_EQ(roundTrip(text), "{\"a\":1}");
}

TEST_F(FlJsonMessageCodecTest, RefusesMalformedText) {
  std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    int code;
  };
  Case cases[] = {
      {"", FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON},
      {"{", FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON},
      {"{\"a\":1} x", FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON},
      {"{\"a\":1}{}", FL_JSON_MESSAGE_CODEC_ERROR_INVALID_JSON},
      {"\"\xff\"", FL_JSON_MESSAGE_CODEC_ERROR_INVALID_UTF8},
      {deep, FL_JSON_MESSAGE_CODEC_ERROR_TOO_DEEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    g_autoptr(GError) error = nullptr;
    g_autoptr(FlValue) value = fl_json_message_codec_decode(codec_, c.text.c_str(), &error);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(g_error_matches(error, FL_JSON_MESSAGE_CODEC_ERROR, c.code));
  }
}

TEST_F(FlJsonMessageCodecTest, MessageFormCarriesTheSameText) {
  g_autoptr(FlValue) value = fl_value_new_map();
  fl_value_set_string_take(value, "k", fl_value_new_int(2));
  g_autoptr(GBytes) bytes = fl_message_codec_encode_message(FL_MESSAGE_CODEC(codec_), value, nullptr);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  EXPECT_EQ(std::string(data, size), "{\"k\":2}");
  g_autoptr(FlValue) back = fl_message_codec_decode_message(FL_MESSAGE_CODEC(codec_), bytes, nullptr);
  EXPECT_TRUE(fl_value_equal(back, value));
}

}  // namespace
