#include "flutter_linux/fl_value.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

struct _FlValue {
  std::atomic<int> refs{1};
  FlValueType type = FL_VALUE_TYPE_NULL;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  // A list keeps its items in `items`; a map keeps keys in `items` and values
  // in `values` at the same index, with string keys indexed for lookup.
  std::vector<FlValue*> items;
  std::vector<FlValue*> values;
  std::unordered_map<std::string, size_t> stringIndex;
};

namespace {

FlValue* make(FlValueType type) {
  auto* v = new FlValue;
  v->type = type;
  return v;
}

long findKey(FlValue* map, FlValue* key) {
  if (key->type == FL_VALUE_TYPE_STRING) {
    auto it = map->stringIndex.find(key->s);
    return it == map->stringIndex.end() ? -1 : static_cast<long>(it->second);
  }
  for (size_t n = 0; n < map->items.size(); ++n)
    if (fl_value_equal(map->items[n], key)) return static_cast<long>(n);
  return -1;
}

void appendRendered(std::string& out, FlValue* v) {
  switch (v->type) {
    case FL_VALUE_TYPE_NULL: out += "null"; break;
    case FL_VALUE_TYPE_BOOL: out += v->b ? "true" : "false"; break;
    case FL_VALUE_TYPE_INT: out += std::to_string(v->i); break;
    case FL_VALUE_TYPE_FLOAT: {
      char buf[G_ASCII_DTOSTR_BUF_SIZE];
      out += g_ascii_dtostr(buf, sizeof buf, v->d);
      break;
    }
    case FL_VALUE_TYPE_STRING: out += v->s; break;
    case FL_VALUE_TYPE_LIST:
      out += '[';
      for (size_t n = 0; n < v->items.size(); ++n) {
        if (n) out += ", ";
        appendRendered(out, v->items[n]);
      }
      out += ']';
      break;
    case FL_VALUE_TYPE_MAP:
      out += '{';
      for (size_t n = 0; n < v->items.size(); ++n) {
        if (n) out += ", ";
        appendRendered(out, v->items[n]);
        out += ": ";
        appendRendered(out, v->values[n]);
      }
      out += '}';
      break;
  }
}

}  // namespace

FlValue* fl_value_new_null(void) { return make(FL_VALUE_TYPE_NULL); }

FlValue* fl_value_new_bool(bool value) {
  FlValue* v = make(FL_VALUE_TYPE_BOOL);
  v->b = value;
  return v;
}

FlValue* fl_value_new_int(int64_t value) {
  FlValue* v = make(FL_VALUE_TYPE_INT);
  v->i = value;
  return v;
}

FlValue* fl_value_new_float(double value) {
  FlValue* v = make(FL_VALUE_TYPE_FLOAT);
  v->d = value;
  return v;
}

FlValue* fl_value_new_string(const gchar* value) {
  return fl_value_new_string_sized(value, value ? strlen(value) : 0);
}

FlValue* fl_value_new_string_sized(const gchar* value, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_STRING);
  if (value) v->s.assign(value, length);
  return v;
}

FlValue* fl_value_new_list(void) { return make(FL_VALUE_TYPE_LIST); }
FlValue* fl_value_new_map(void) { return make(FL_VALUE_TYPE_MAP); }

FlValue* fl_value_ref(FlValue* value) {
  g_return_val_if_fail(value != nullptr, nullptr);
  value->refs.fetch_add(1, std::memory_order_relaxed);
  return value;
}

void fl_value_unref(FlValue* value) {
  g_return_if_fail(value != nullptr);
  if (value->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (FlValue* item : value->items) fl_value_unref(item);
  for (FlValue* item : value->values) fl_value_unref(item);
  delete value;
}

FlValueType fl_value_get_type(FlValue* value) {
  g_return_val_if_fail(value != nullptr, FL_VALUE_TYPE_NULL);
  return value->type;
}

bool fl_value_equal(FlValue* a, FlValue* b) {
  g_return_val_if_fail(a != nullptr && b != nullptr, false);
  if (a == b) return true;
  if (a->type != b->type) return false;
  switch (a->type) {
    case FL_VALUE_TYPE_NULL: return true;
    case FL_VALUE_TYPE_BOOL: return a->b == b->b;
    case FL_VALUE_TYPE_INT: return a->i == b->i;
    case FL_VALUE_TYPE_FLOAT: return a->d == b->d;
    case FL_VALUE_TYPE_STRING: return a->s == b->s;
    case FL_VALUE_TYPE_LIST:
      if (a->items.size() != b->items.size()) return false;
      for (size_t n = 0; n < a->items.size(); ++n)
        if (!fl_value_equal(a->items[n], b->items[n])) return false;
      return true;
    case FL_VALUE_TYPE_MAP:
      if (a->items.size() != b->items.size()) return false;
      for (size_t n = 0; n < a->items.size(); ++n) {
        FlValue* other = fl_value_lookup(b, a->items[n]);
        if (!other || !fl_value_equal(a->values[n], other)) return false;
      }
      return true;
  }
  return false;
}

void fl_value_append(FlValue* list, FlValue* value) {
  g_return_if_fail(value != nullptr);
  fl_value_append_take(list, fl_value_ref(value));
}

void fl_value_append_take(FlValue* list, FlValue* value) {
  g_return_if_fail(list != nullptr && list->type == FL_VALUE_TYPE_LIST);
  g_return_if_fail(value != nullptr);
  list->items.push_back(value);
}

FlValue* fl_value_get_list_value(FlValue* list, size_t index) {
  g_return_val_if_fail(list != nullptr && list->type == FL_VALUE_TYPE_LIST, nullptr);
  g_return_val_if_fail(index < list->items.size(), nullptr);
  return list->items[index];
}

void fl_value_set(FlValue* map, FlValue* key, FlValue* value) {
  g_return_if_fail(key != nullptr && value != nullptr);
  fl_value_set_take(map, fl_value_ref(key), fl_value_ref(value));
}

void fl_value_set_take(FlValue* map, FlValue* key, FlValue* value) {
  if (map == nullptr || map->type != FL_VALUE_TYPE_MAP || key == nullptr || value == nullptr) {
    g_critical("fl_value_set_take: a map, a key and a value are required");
    if (key) fl_value_unref(key);
    if (value) fl_value_unref(value);
    return;
  }
  long at = findKey(map, key);
  if (at >= 0) {
    fl_value_unref(key);
    fl_value_unref(map->values[at]);
    map->values[at] = value;
    return;
  }
  if (key->type == FL_VALUE_TYPE_STRING) map->stringIndex.emplace(key->s, map->items.size());
  map->items.push_back(key);
  map->values.push_back(value);
}

void fl_value_set_string(FlValue* map, const gchar* key, FlValue* value) {
  g_return_if_fail(value != nullptr);
  fl_value_set_take(map, fl_value_new_string(key), fl_value_ref(value));
}

void fl_value_set_string_take(FlValue* map, const gchar* key, FlValue* value) {
  fl_value_set_take(map, fl_value_new_string(key), value);
}

FlValue* fl_value_get_map_key(FlValue* map, size_t index) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < map->items.size(), nullptr);
  return map->items[index];
}

FlValue* fl_value_get_map_value(FlValue* map, size_t index) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < map->values.size(), nullptr);
  return map->values[index];
}

FlValue* fl_value_lookup(FlValue* map, FlValue* key) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(key != nullptr, nullptr);
  long at = findKey(map, key);
  return at < 0 ? nullptr : map->values[at];
}

FlValue* fl_value_lookup_string(FlValue* map, const gchar* key) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(key != nullptr, nullptr);
  auto it = map->stringIndex.find(key);
  return it == map->stringIndex.end() ? nullptr : map->values[it->second];
}

bool fl_value_get_bool(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_BOOL, false);
  return value->b;
}

int64_t fl_value_get_int(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_INT, 0);
  return value->i;
}

double fl_value_get_float(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_FLOAT, 0);
  return value->d;
}

const gchar* fl_value_get_string(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_STRING, nullptr);
  return value->s.c_str();
}

size_t fl_value_get_length(FlValue* value) {
  g_return_val_if_fail(value != nullptr, 0);
  switch (value->type) {
    case FL_VALUE_TYPE_STRING: return value->s.size();
    case FL_VALUE_TYPE_LIST:
    case FL_VALUE_TYPE_MAP: return value->items.size();
    default: return 0;
  }
}

gchar* fl_value_to_string(FlValue* value) {
  g_return_val_if_fail(value != nullptr, nullptr);
  std::string out;
  appendRendered(out, value);
  return g_strdup(out.c_str());
}
