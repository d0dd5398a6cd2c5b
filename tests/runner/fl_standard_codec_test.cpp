#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "tests/runner/codec_support.h"

namespace {

using velnor::test::bytesFromHex;
using velnor::test::compactHex;
using velnor::test::hexOf;

std::string repeatHex(const std::string& byte, size_t times) {
  std::string out;
  for (size_t n = 0; n < times; ++n) out += byte;
  return out;
}

struct Golden {
  const char* name;
  std::function<FlValue*()> make;
  std::string hex;
};

std::vector<Golden> goldens() {
  return {
      {"null", [] { return fl_value_new_null(); }, "00"},
      {"true", [] { return fl_value_new_bool(true); }, "01"},
      {"false", [] { return fl_value_new_bool(false); }, "02"},
      {"int32", [] { return fl_value_new_int(1); }, "03 01000000"},
      {"negative int32", [] { return fl_value_new_int(-1); }, "03 ffffffff"},
      {"int64 above int32", [] { return fl_value_new_int(int64_t{1} << 31); }, "04 0000008000000000"},
      {"int64 minimum", [] { return fl_value_new_int(std::numeric_limits<int64_t>::min()); },
       "04 0000000000000080"},
      {"double aligned to 8", [] { return fl_value_new_float(1.0); }, "06 00000000000000 000000000000f03f"},
      {"empty string", [] { return fl_value_new_string(""); }, "07 00"},
      {"utf-8 string", [] { return fl_value_new_string("h\xc3\xa9"); }, "07 03 68c3a9"},
      {"string of 254 bytes uses a 16-bit size",
       [] { return fl_value_new_string(std::string(254, 'a').c_str()); }, "07 fe fe00" + repeatHex("61", 254)},
      {"string of 65536 bytes uses a 32-bit size",
       [] { return fl_value_new_string(std::string(65536, 'a').c_str()); },
       "07 ff 00000100" + repeatHex("61", 65536)},
      {"list",
       [] {
         FlValue* list = fl_value_new_list();
         fl_value_append_take(list, fl_value_new_int(1));
         fl_value_append_take(list, fl_value_new_string("a"));
         return list;
       },
       "0c 02 03 01000000 07 01 61"},
      {"double inside a list is aligned from the message start",
       [] {
         FlValue* list = fl_value_new_list();
         fl_value_append_take(list, fl_value_new_float(1.5));
         return list;
       },
       "0c 01 06 0000000000 000000000000f83f"},
      {"map",
       [] {
         FlValue* map = fl_value_new_map();
         fl_value_set_string_take(map, "b", fl_value_new_bool(true));
         fl_value_set_string_take(map, "a", fl_value_new_null());
         return map;
       },
       "0d 02 07 01 62 01 07 01 61 00"},
  };
}

TEST(FlStandardMessageCodec, EncodesTheStandardWireFormat) {
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.name);
    g_autoptr(FlValue) value = golden.make();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = fl_message_codec_encode_message(FL_MESSAGE_CODEC(codec), value, &error);
    ASSERT_NE(bytes, nullptr) << error->message;
    EXPECT_EQ(hexOf(bytes), compactHex(golden.hex));
  }
}

TEST(FlStandardMessageCodec, DecodesTheStandardWireFormat) {
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  for (const auto& golden : goldens()) {
    SCOPED_TRACE(golden.name);
    g_autoptr(FlValue) expected = golden.make();
    g_autoptr(GBytes) bytes = bytesFromHex(golden.hex);
    g_autoptr(GError) error = nullptr;
    g_autoptr(FlValue) value = fl_message_codec_decode_message(FL_MESSAGE_CODEC(codec), bytes, &error);
    ASSERT_NE(value, nullptr) << error->message;
    EXPECT_TRUE(fl_value_equal(value, expected));
  }
}

TEST(FlStandardMessageCodec, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    std::string hex;
    int code;
  };
  Case cases[] = {
      {"empty", "", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"truncated string", "07 05 6869", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"truncated int64", "04 0102", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"truncated 16-bit size", "07 fe 01", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"list shorter than its size", "0c 03 00 00", FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA},
      {"trailing bytes", "00 00", FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA},
      {"byte list", "08 00", FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
      {"large integer", "05 00", FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
      {"unknown type", "2a", FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE},
      {"string that is not UTF-8", "07 01 ff", FL_MESSAGE_CODEC_ERROR_FAILED},
      {"nesting beyond the limit", repeatHex("0c01", 300) + "00", FL_MESSAGE_CODEC_ERROR_FAILED},
  };
  g_autoptr(FlStandardMessageCodec) codec = fl_standard_message_codec_new();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_autoptr(GBytes) bytes = bytesFromHex(c.hex);
    g_autoptr(GError) error = nullptr;
    g_autoptr(FlValue) value = fl_message_codec_decode_message(FL_MESSAGE_CODEC(codec), bytes, &error);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(g_error_matches(error, FL_MESSAGE_CODEC_ERROR, c.code)) << (error ? error->message : "no error");
  }
}

TEST(FlStandardMethodCodec, EncodesCallsAndEnvelopes) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  auto* method_codec = FL_METHOD_CODEC(codec);
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "revision", fl_value_new_string("r1"));
  g_autoptr(GBytes) call = fl_method_codec_encode_method_call(method_codec, "activate", args, nullptr);
  EXPECT_EQ(hexOf(call), compactHex("07 08 6163746976617465 0d 01 07 08 7265766973696f6e 07 02 7231"));

  g_autoptr(GBytes) bare = fl_method_codec_encode_method_call(method_codec, "status", nullptr, nullptr);
  EXPECT_EQ(hexOf(bare), compactHex("07 06 737461747573 00"));

  g_autoptr(FlValue) yes = fl_value_new_bool(true);
  g_autoptr(GBytes) success = fl_method_codec_encode_success_envelope(method_codec, yes, nullptr);
  EXPECT_EQ(hexOf(success), "0001");

  g_autoptr(GBytes) error = fl_method_codec_encode_error_envelope(method_codec, "app_traffic", "bad", nullptr, nullptr);
  EXPECT_EQ(hexOf(error), compactHex("01 07 0b 6170705f74726166666963 07 03 626164 00"));

  g_autoptr(FlMethodResponse) not_implemented = FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  g_autoptr(GBytes) empty = fl_method_codec_encode_response(method_codec, not_implemented, nullptr);
  EXPECT_EQ(g_bytes_get_size(empty), 0u);
}

TEST(FlStandardMethodCodec, DecodesCalls) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_autoptr(GBytes) message = bytesFromHex("07 06 737461747573 00");
  g_autofree gchar* name = nullptr;
  g_autoptr(FlValue) args = nullptr;
  ASSERT_TRUE(fl_method_codec_decode_method_call(FL_METHOD_CODEC(codec), message, &name, &args, nullptr));
  EXPECT_STREQ(name, "status");
  EXPECT_EQ(fl_value_get_type(args), FL_VALUE_TYPE_NULL);

  for (const char* hex : {"03 01000000 00", "07 06 737461747573", "07 06 737461747573 00 00"}) {
    SCOPED_TRACE(hex);
    g_autoptr(GBytes) bad = bytesFromHex(hex);
    g_autofree gchar* bad_name = nullptr;
    g_autoptr(FlValue) bad_args = nullptr;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(fl_method_codec_decode_method_call(FL_METHOD_CODEC(codec), bad, &bad_name, &bad_args, &error));
    EXPECT_NE(error, nullptr);
  }
}

TEST(FlStandardMethodCodec, DecodesResponses) {
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  auto decode = [&](const std::string& hex, GError** error) {
    g_autoptr(GBytes) bytes = bytesFromHex(hex);
    return fl_method_codec_decode_response(FL_METHOD_CODEC(codec), bytes, error);
  };

  g_autoptr(FlMethodResponse) empty = decode("", nullptr);
  EXPECT_TRUE(FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(empty));

  g_autoptr(FlMethodResponse) success = decode("00 07 02 6f6b", nullptr);
  ASSERT_TRUE(FL_IS_METHOD_SUCCESS_RESPONSE(success));
  EXPECT_STREQ(fl_value_get_string(fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(success))), "ok");

  g_autoptr(FlMethodResponse) failure = decode("01 07 01 65 00 0d 00", nullptr);
  ASSERT_TRUE(FL_IS_METHOD_ERROR_RESPONSE(failure));
  auto* e = FL_METHOD_ERROR_RESPONSE(failure);
  EXPECT_STREQ(fl_method_error_response_get_code(e), "e");
  EXPECT_EQ(fl_method_error_response_get_message(e), nullptr);
  EXPECT_EQ(fl_value_get_type(fl_method_error_response_get_details(e)), FL_VALUE_TYPE_MAP);

  g_autoptr(FlMethodResponse) traced = decode("01 07 01 65 07 01 6d 00 07 02 7374", nullptr);
  ASSERT_TRUE(FL_IS_METHOD_ERROR_RESPONSE(traced));
  EXPECT_STREQ(fl_method_error_response_get_message(FL_METHOD_ERROR_RESPONSE(traced)), "m");

  for (const char* hex : {"02 00", "00 01 01", "01 03 01000000 00 00", "01 07 01 65 01 00"}) {
    SCOPED_TRACE(hex);
    g_autoptr(GError) error = nullptr;
    g_autoptr(FlMethodResponse) bad = decode(hex, &error);
    EXPECT_EQ(bad, nullptr);
    EXPECT_NE(error, nullptr);
  }
}

}  // namespace
