// A valid routing snapshot without rules, for benchmarks that only need an
// activated engine whose every flow takes the fallback.
#pragma once

#include <string>

#include "apptraffic/base/strict_json.h"
#include "tests/support/hex.h"

namespace velnor::test {

inline const std::string kEmptySnapshotRevision = hex(0xbe, 64);

inline Json emptySnapshot(const std::string& fallback) {
  return {{"schema_version", 2},
          {"revision", kEmptySnapshotRevision},
          {"host", "127.0.0.1"},
          {"port", 10808},
          {"default_username", hex(1, 64)},
          {"default_password", hex(2, 64)},
          {"fallback_action", fallback},
          {"rules", Json::array()},
          {"node_protection", {{"runtime_id", hex(0x63, 32)},
                               {"revision", kEmptySnapshotRevision},
                               {"sequence", 1},
                               {"nodes", Json::array()}}}};
}

}  // namespace velnor::test
