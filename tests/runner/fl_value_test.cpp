#include <flutter_linux/flutter_linux.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string render(FlValue* value) {
  g_autofree gchar* text = fl_value_to_string(value);
  return text;
}

FlValue* mapOf(std::initializer_list<std::pair<const char*, FlValue*>> entries) {
  FlValue* map = fl_value_new_map();
  for (auto& [key, value] : entries) fl_value_set_string_take(map, key, value);
  return map;
}

FlValue* listOf(std::initializer_list<FlValue*> items) {
  FlValue* list = fl_value_new_list();
  for (FlValue* item : items) fl_value_append_take(list, item);
  return list;
}

TEST(FlValue, SettingAnExistingKeyReplacesItsValueInPlace) {
  g_autoptr(FlValue) map = mapOf({{"a", fl_value_new_int(1)}, {"b", fl_value_new_int(2)}, {"c", fl_value_new_int(3)}});
  fl_value_set_string_take(map, "b", fl_value_new_string("two"));
  ASSERT_EQ(fl_value_get_length(map), 3u);
  EXPECT_EQ(render(map), "{a: 1, b: two, c: 3}");
  EXPECT_STREQ(fl_value_get_string(fl_value_lookup_string(map, "b")), "two");
  EXPECT_EQ(fl_value_lookup_string(map, "missing"), nullptr);
}

TEST(FlValue, LooksUpNonStringKeysByValue) {
  g_autoptr(FlValue) map = fl_value_new_map();
  fl_value_set_take(map, fl_value_new_int(7), fl_value_new_string("seven"));
  fl_value_set_take(map, listOf({fl_value_new_bool(true)}), fl_value_new_string("list"));
  g_autoptr(FlValue) seven = fl_value_new_int(7);
  g_autoptr(FlValue) list = listOf({fl_value_new_bool(true)});
  g_autoptr(FlValue) text = fl_value_new_string("7");
  EXPECT_STREQ(fl_value_get_string(fl_value_lookup(map, seven)), "seven");
  EXPECT_STREQ(fl_value_get_string(fl_value_lookup(map, list)), "list");
  EXPECT_EQ(fl_value_lookup(map, text), nullptr);
}

TEST(FlValue, EqualityComparesDeeplyAndIgnoresMapOrder) {
  struct Case {
    FlValue* a;
    FlValue* b;
    bool equal;
  };
  Case cases[] = {
      {mapOf({{"x", fl_value_new_int(1)}, {"y", listOf({fl_value_new_null()})}}),
       mapOf({{"y", listOf({fl_value_new_null()})}, {"x", fl_value_new_int(1)}}), true},
      {mapOf({{"x", fl_value_new_int(1)}}), mapOf({{"x", fl_value_new_float(1)}}), false},
      {listOf({fl_value_new_int(1), fl_value_new_int(2)}), listOf({fl_value_new_int(2), fl_value_new_int(1)}), false},
      {fl_value_new_string_sized("a\0b", 3), fl_value_new_string_sized("a\0c", 3), false},
      {fl_value_new_string("same"), fl_value_new_string("same"), true},
      {mapOf({{"x", fl_value_new_int(1)}}), mapOf({{"x", fl_value_new_int(1)}, {"z", fl_value_new_int(1)}}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(render(c.a) + " vs " + render(c.b));
    EXPECT_EQ(fl_value_equal(c.a, c.b), c.equal);
    EXPECT_EQ(fl_value_equal(c.b, c.a), c.equal);
    fl_value_unref(c.a);
    fl_value_unref(c.b);
  }
}

TEST(FlValue, SizedStringsKeepZeroBytes) {
  g_autoptr(FlValue) value = fl_value_new_string_sized("a\0b", 3);
  EXPECT_EQ(fl_value_get_length(value), 3u);
  EXPECT_EQ(std::string(fl_value_get_string(value), 3), std::string("a\0b", 3));
}

TEST(FlValue, RendersNestedValues) {
  g_autoptr(FlValue) value = mapOf({{"list", listOf({fl_value_new_bool(false), fl_value_new_float(0.5),
                                                      fl_value_new_null()})},
                                     {"n", fl_value_new_int(-3)}});
  EXPECT_EQ(render(value), "{list: [false, 0.5, null], n: -3}");
}

}  // namespace
