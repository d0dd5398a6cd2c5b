/*
 * Fits a snapshot to the helper's diagnostics version before it is sent. A helper that states a
 * version above 1 gets the text unchanged; for others the snapshot is rebuilt without the
 * "node_tag" member of each rule and encoded again. The decoded original is only read, and
 * malformed rules fail the whole call.
 */
#include "runner/diagnostics.h"

#include <cstring>
#include <utility>

#include "runner/bridge_values.h"

namespace app_traffic {

Outcome<std::string> SnapshotForDiagnostics(const std::string& snapshot, FlValue* capabilities) {
  if (capabilities != nullptr && fl_value_get_type(capabilities) == FL_VALUE_TYPE_MAP) {
    FlValue* version = fl_value_lookup_string(capabilities, "diagnostics_version");
    // Version 2 passes the text through; 1, a missing member or a non-integer leads to the
    // rebuild.
    if (version != nullptr && fl_value_get_type(version) == FL_VALUE_TYPE_INT && fl_value_get_int(version) > 1)
      return snapshot;
  }
  // Decode refuses text that is too long or not an object.
  auto decoded_outcome = Decode(snapshot);
  if (!decoded_outcome) return decoded_outcome.error();
  Value decoded = std::move(*decoded_outcome);
  Value adapted(fl_value_new_map());
  for (size_t i = 0, n = fl_value_get_length(decoded.get()); i < n; ++i) {
    FlValue* key = fl_value_get_map_key(decoded.get(), i);
    FlValue* member = fl_value_get_map_value(decoded.get(), i);
    // Only the top-level "rules" list is filtered, so a "node_tag" elsewhere is kept.
    if (fl_value_get_type(key) == FL_VALUE_TYPE_STRING && std::strcmp(fl_value_get_string(key), "rules") == 0) {
      if (fl_value_get_type(member) != FL_VALUE_TYPE_LIST) return Failed("应用分流规则格式无效");
      Value rules(fl_value_new_list());
      for (size_t r = 0, count = fl_value_get_length(member); r < count; ++r) {
        FlValue* rule = fl_value_get_list_value(member, r);
        if (fl_value_get_type(rule) != FL_VALUE_TYPE_MAP) return Failed("应用分流规则格式无效");
        Value copy(fl_value_new_map());
        for (size_t m = 0, members = fl_value_get_length(rule); m < members; ++m) {
          FlValue* rule_key = fl_value_get_map_key(rule, m);
          if (fl_value_get_type(rule_key) == FL_VALUE_TYPE_STRING &&
              std::strcmp(fl_value_get_string(rule_key), "node_tag") == 0)
            continue;
          fl_value_set(copy.get(), rule_key, fl_value_get_map_value(rule, m));
        }
        fl_value_append_take(rules.get(), copy.release());
      }
      // fl_value_set_take takes over both references, but the key still belongs to the decoded
      // map, hence the extra fl_value_ref.
      fl_value_set_take(adapted.get(), fl_value_ref(key), rules.release());
    } else {
      fl_value_set(adapted.get(), key, member);
    }
  }
  return Encode(adapted.get());
}

}  // namespace app_traffic
