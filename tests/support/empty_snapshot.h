// A valid routing snapshot without rules, for benchmarks that only need an
// activated engine whose every flow takes the fallback.
#pragma once

#include <string>

#include "apptraffic/base/strict_json.h"
#include "tests/support/hex.h"
#include "tests/support/snapshot_json.h"

namespace velnor::test {

inline const std::string kEmptySnapshotRevision = hex(0xbe, 64);

inline Json emptySnapshot(const std::string& fallback) {
  return snapshotJson(kEmptySnapshotRevision, fallback, Json::array(),
                      {{"runtime_id", hex(0x63, 32)},
                       {"revision", kEmptySnapshotRevision},
                       {"sequence", 1},
                       {"nodes", Json::array()}});
}

}  // namespace velnor::test
