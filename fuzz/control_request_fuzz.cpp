// What the desktop user sends to root over the control socket: the request
// envelope, the routing snapshot inside it and the node protection update.
// Nothing may crash; an accepted snapshot must survive its own copy and
// route every path the same way after it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apptraffic/base/strict_json.h"
#include "apptraffic/routing/config.h"
#include "apptraffic/routing/node_protection.h"
#include "apptraffic/service/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto request = velnor::decodeStrict<velnor::controlRequest>(text);
    if (request.ok() && request->protection) {
      auto protection = *request->protection;
      if (velnor::validate(&protection).ok()) (void)velnor::values(&protection);
    }
    return 0;
  }
  auto snapshot = velnor::DecodeSnapshot(text);
  if (!snapshot.ok()) return 0;
  auto copy = velnor::copySnapshot(*snapshot);
  if (!copy.ok()) std::abort();
  for (const auto& rule : snapshot->rules) {
    for (const auto& application : rule.applications) {
      for (std::string path : {application.path, application.path + "/x", std::string("/usr/bin/env")}) {
        if (!(velnor::Match(*snapshot, path) == velnor::Match(*copy, path))) std::abort();
      }
    }
  }
  return 0;
}
