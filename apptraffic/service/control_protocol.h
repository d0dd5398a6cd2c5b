// The control protocol: length-prefixed JSON frames, the request record and
// the dispatch of methods onto the capture engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apptraffic/routing/engine_status.h"
#include "apptraffic/routing/node_protection.h"
#include "apptraffic/base/result.h"
#include "apptraffic/base/strict_json.h"

namespace velnor {

inline constexpr size_t kMaxFrameBody = kMaxControlBody;
inline constexpr size_t kMaxRequestIdBytes = 128;

inline constexpr std::string_view kTextBadResponseSize = "控制响应大小无效";

// Body length announced by a frame header, or the size error when it is 0 or
// above the limit.
Result<uint32_t> frameBodyLength(const std::array<uint8_t, 4>& header);

// Header and body of one frame, or the response size error.
Result<std::string> encodeFrame(std::string_view body);

struct controlRequest {
  std::string method;
  std::string snapshot;
  std::string revision;
  std::string requestId;
  std::optional<nodeProtectionSnapshot> protection;  // absent or null: not given

  static bool fromJson(const Json& j, controlRequest& out);
};

// A revision is exactly 64 lowercase hexadecimal digits.
bool validRevision(std::string_view revision);

struct DispatchResult {
  Json response;
  bool stopAndExit = false;
};

// Runs one request against the engine. `stopping` is the server's flag: it
// refuses requests once set, and a successful "stop" that leaves capture
// inactive sets it. Called with the server's mutex held.
DispatchResult dispatch(controlEngine& engine, bool& stopping, const controlRequest& request);

// The response body: keys in ascending byte order, integers exact.
std::string encodeResponse(const Json& response);

}  // namespace velnor
