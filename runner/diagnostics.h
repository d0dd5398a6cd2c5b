// Adapting a routing snapshot to the helper that receives it: helpers before
// per-rule node tags (diagnostics version 1 or none) refuse rules that carry
// "node_tag", so it is taken out for them.
#pragma once

#include <flutter_linux/flutter_linux.h>

#include <string>

namespace app_traffic {

// The snapshot text for a helper with these capabilities. Throws
// std::runtime_error with the text for the UI.
std::string SnapshotForDiagnostics(const std::string& snapshot, FlValue* capabilities);

}  // namespace app_traffic
