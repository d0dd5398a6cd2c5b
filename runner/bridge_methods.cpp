#include "runner/bridge_methods.h"

#include <array>

#include "runner/bridge_worker.h"

namespace app_traffic {
namespace {

constexpr int kStopTimeoutMs = 18'000;

// Activate and resume differ only in name: both bring capture up with the
// prepared snapshot of the revision they name.
constexpr MethodRow Start(Method method, std::string_view name) {
  return {.method = method,
          .name = name,
          .argument = "revision",
          .new_close_epoch = true,
          .starts_capture = true,
          .settles_capture = true,
          .wire = Wire::kText,
          .carry = &Worker::CarryActivate};
}

constexpr std::array<MethodRow, 10> kMethods = {{
    // Status answers come back whole, a helper's error member included.
    {.method = Method::kStatus, .name = "status", .answer_error_fails = false, .carry = &Worker::CarryStatus},
    {.method = Method::kCapabilities,
     .name = "capabilities",
     .answer_error_fails = false,
     .carry = &Worker::CarryStatus},
    {.method = Method::kApplications, .name = "applications", .carry = &Worker::CarryApplications},
    {.method = Method::kResolveApplication,
     .name = "resolveApplication",
     .argument = "path",
     .carry = &Worker::CarryResolve},
    {.method = Method::kPrepare,
     .name = "prepare",
     .argument = "snapshot",
     .supersedes = true,
     .new_close_epoch = true,
     .wire = Wire::kText,
     .carry = &Worker::CarryPrepare},
    Start(Method::kActivate, "activate"),
    Start(Method::kResume, "resume"),
    {.method = Method::kPause, .name = "pause", .carry = &Worker::CarryPause},
    // Stop goes first and cancels everything older, node-protection updates
    // included; the helper may take long to take capture down.
    {.method = Method::kStop,
     .name = "stop",
     .supersedes = true,
     .ends_protection = true,
     .settles_capture = true,
     .jumps_queue = true,
     .timeout_ms = kStopTimeoutMs,
     .record = RecordEffect::kClear,
     .carry = &Worker::CarryStop},
    {.method = Method::kUpdateNodeProtection,
     .name = "updateNodeProtection",
     .argument = "protection",
     .counter = Counter::kProtection,
     .wire = Wire::kObject,
     .record = RecordEffect::kStore,
     .carry = &Worker::CarryProtection},
}};

// Row i is the row of the method i, so RowOf is an index.
constexpr bool InMethodOrder() {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (static_cast<std::size_t>(kMethods[i].method) != i) return false;
  return static_cast<std::size_t>(Method::kUpdateNodeProtection) + 1 == kMethods.size();
}
static_assert(InMethodOrder());

}  // namespace

const MethodRow* FindMethod(std::string_view name) {
  for (const auto& row : kMethods)
    if (row.name == name) return &row;
  return nullptr;
}

const MethodRow& RowOf(Method method) { return kMethods[static_cast<std::size_t>(method)]; }

}  // namespace app_traffic
