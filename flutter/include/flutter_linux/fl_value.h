// Typed values exchanged with the UI: null, booleans, 64-bit integers,
// doubles, strings, lists and maps. Values are reference counted and not
// thread-safe beyond their reference count.
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

G_BEGIN_DECLS

typedef struct _FlValue FlValue;

typedef enum {
  FL_VALUE_TYPE_NULL,
  FL_VALUE_TYPE_BOOL,
  FL_VALUE_TYPE_INT,
  FL_VALUE_TYPE_FLOAT,
  FL_VALUE_TYPE_STRING,
  FL_VALUE_TYPE_LIST,
  FL_VALUE_TYPE_MAP,
} FlValueType;

FlValue* fl_value_new_null(void);
FlValue* fl_value_new_bool(bool value);
FlValue* fl_value_new_int(int64_t value);
FlValue* fl_value_new_float(double value);
// Strings are UTF-8; the sized form may hold zero bytes.
FlValue* fl_value_new_string(const gchar* value);
FlValue* fl_value_new_string_sized(const gchar* value, size_t length);
FlValue* fl_value_new_list(void);
// Maps keep their entries in insertion order.
FlValue* fl_value_new_map(void);

FlValue* fl_value_ref(FlValue* value);
void fl_value_unref(FlValue* value);

FlValueType fl_value_get_type(FlValue* value);
// Deep comparison; maps compare equal when they hold the same entries in any
// order.
bool fl_value_equal(FlValue* a, FlValue* b);

// Lists. The _take forms take over the caller's reference.
void fl_value_append(FlValue* list, FlValue* value);
void fl_value_append_take(FlValue* list, FlValue* value);
FlValue* fl_value_get_list_value(FlValue* list, size_t index);

// Maps. Setting a key that is already present replaces its value in place,
// keeping the entry's position.
void fl_value_set(FlValue* map, FlValue* key, FlValue* value);
void fl_value_set_take(FlValue* map, FlValue* key, FlValue* value);
void fl_value_set_string(FlValue* map, const gchar* key, FlValue* value);
void fl_value_set_string_take(FlValue* map, const gchar* key, FlValue* value);
FlValue* fl_value_get_map_key(FlValue* map, size_t index);
FlValue* fl_value_get_map_value(FlValue* map, size_t index);
// Borrowed value, or NULL when the key is absent.
FlValue* fl_value_lookup(FlValue* map, FlValue* key);
FlValue* fl_value_lookup_string(FlValue* map, const gchar* key);

bool fl_value_get_bool(FlValue* value);
int64_t fl_value_get_int(FlValue* value);
double fl_value_get_float(FlValue* value);
const gchar* fl_value_get_string(FlValue* value);
// Entries of a list or map, bytes of a string, 0 otherwise.
size_t fl_value_get_length(FlValue* value);

// A readable rendering for diagnostics.
gchar* fl_value_to_string(FlValue* value);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(FlValue, fl_value_unref)

G_END_DECLS
