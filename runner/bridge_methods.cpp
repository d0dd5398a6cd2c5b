#include "runner/bridge_methods.h"

#include <array>

#include "runner/bridge_worker.h"

namespace app_traffic {
namespace {

constexpr int kExchangeTimeoutMs = 4'500;
constexpr int kStopTimeoutMs = 18'000;

constexpr Counter G = Counter::kGeneration;

// clang-format off
constexpr std::array<MethodRow, 10> kMethods = {{
    // method, name, argument, counter,
    //   supersedes, ends_protection, new_close_epoch, starts_capture, settles_capture, jumps_queue,
    //   wire, timeout, answer_error_fails, record, carry
    {Method::kStatus, "status", nullptr, G,
     false, false, false, false, false, false,
     Wire::kNone, kExchangeTimeoutMs, false, RecordEffect::kNone, &Worker::CarryStatus},
    {Method::kCapabilities, "capabilities", nullptr, G,
     false, false, false, false, false, false,
     Wire::kNone, kExchangeTimeoutMs, false, RecordEffect::kNone, &Worker::CarryStatus},
    {Method::kApplications, "applications", nullptr, G,
     false, false, false, false, false, false,
     Wire::kNone, kExchangeTimeoutMs, true, RecordEffect::kNone, &Worker::CarryApplications},
    {Method::kResolveApplication, "resolveApplication", "path", G,
     false, false, false, false, false, false,
     Wire::kNone, kExchangeTimeoutMs, true, RecordEffect::kNone, &Worker::CarryResolve},
    {Method::kPrepare, "prepare", "snapshot", G,
     true, false, true, false, false, false,
     Wire::kText, kExchangeTimeoutMs, true, RecordEffect::kNone, &Worker::CarryPrepare},
    {Method::kActivate, "activate", "revision", G,
     false, false, true, true, true, false,
     Wire::kText, kExchangeTimeoutMs, true, RecordEffect::kNone, &Worker::CarryActivate},
    {Method::kResume, "resume", "revision", G,
     false, false, true, true, true, false,
     Wire::kText, kExchangeTimeoutMs, true, RecordEffect::kNone, &Worker::CarryActivate},
    {Method::kPause, "pause", nullptr, G,
     false, false, false, false, false, false,
     Wire::kNone, kExchangeTimeoutMs, true, RecordEffect::kNone, &Worker::CarryPause},
    {Method::kStop, "stop", nullptr, G,
     true, true, false, false, true, true,
     Wire::kNone, kStopTimeoutMs, true, RecordEffect::kClear, &Worker::CarryStop},
    {Method::kUpdateNodeProtection, "updateNodeProtection", "protection", Counter::kProtection,
     false, false, false, false, false, false,
     Wire::kObject, kExchangeTimeoutMs, true, RecordEffect::kStore, &Worker::CarryProtection},
}};
// clang-format on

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
