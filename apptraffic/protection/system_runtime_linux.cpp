#include "apptraffic/protection/system_runtime_linux.h"

namespace velnor {

namespace {

// Taken during static initialisation, before main runs.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

int64_t uptimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart)
      .count();
}

std::string leaseScript(std::string_view table) {
  std::string t(table);
  return "flush set inet " + t + " capture_alive\nadd element inet " + t +
         " capture_alive { tcp timeout 2s, udp timeout 2s }\n";
}

}  // namespace velnor
