// Adapting a routing snapshot to the helper that receives it: helpers before
// per-rule node tags (diagnostics version 1 or none) refuse rules that carry
// "node_tag", so it is taken out for them.
#pragma once

#include <flutter_linux/flutter_linux.h>

#include <string>

#include "runner/outcome.h"

namespace app_traffic {

// The snapshot text for a helper with these capabilities, or a failure with
// the text for the UI.
Outcome<std::string> SnapshotForDiagnostics(const std::string& snapshot, FlValue* capabilities);

}  // namespace app_traffic
