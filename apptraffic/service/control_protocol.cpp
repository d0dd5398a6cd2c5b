/*
 * Packs and unpacks length-prefixed frames, decodes control requests and runs them on the capture
 * engine. dispatch first refuses an overlong request id or a server that is stopping, then hands
 * the request to the engine by method name. Every response is built from the engine's status after
 * that step, and a failure is reported as an error text inside it.
 */
#include "apptraffic/service/control_protocol.h"

#include "apptraffic/routing/config.h"

namespace velnor {

namespace {

Outcome prepare(controlEngine& engine, const controlRequest& request);
Outcome updateNodeProtection(controlEngine& engine, const controlRequest& request);

Outcome activate(controlEngine& engine, const controlRequest& request) {
  if (!validRevision(request.revision)) return Error("规则版本无效");
  return engine.Activate(request.revision);
}

Outcome runMethod(controlEngine& engine, bool& stopping, const controlRequest& request, bool& stopAndExit) {
  const std::string& m = request.method;
  if (m == "prepare") return prepare(engine, request);
  // "resume" takes the same path as "activate", so it needs a valid revision too.
  if (m == "activate" || m == "resume") return activate(engine, request);
  if (m == "pause") return engine.Pause();
  if (m == "stop") {
    auto stopped = engine.Stop();
    // A stop can succeed while capture is still active; both flags then stay unset and later
    // requests are still served.
    if (stopped && !engine.Status().active) {
      stopping = true;
      stopAndExit = true;
    }
    return stopped;
  }
  // Nothing to run: dispatch puts the engine's status in every response.
  if (m == "status" || m == "capabilities") return success();
  if (m == "updateNodeProtection") return updateNodeProtection(engine, request);
  return Error("不支持的控制命令");
}

Outcome prepare(controlEngine& engine, const controlRequest& request) {
  auto snapshot = DecodeSnapshot(request.snapshot);
  if (!snapshot) return snapshot.error();
  // The pointer refers to a local that ends with this call, so it must not be kept by the engine.
  return engine.Prepare(&*snapshot);
}

Outcome updateNodeProtection(controlEngine& engine, const controlRequest& request) {
  if (!request.protection) return Error(std::string(kTextNodeProtectionMissing));
  return engine.UpdateNodeProtection(*request.protection);
}

}  // namespace

Result<uint32_t> frameBodyLength(const std::array<uint8_t, 4>& header) {
  // Big-endian: bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a first byte of 128 or
  // more from overflowing a signed int.
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  if (n == 0 || n > kMaxFrameBody) return Error(std::string(kTextBadSize));
  return n;
}

Result<std::string> encodeFrame(std::string_view body) {
  // An empty body is refused because frameBodyLength rejects a length of 0.
  if (body.empty() || body.size() > kMaxFrameBody) return Error(std::string(kTextBadResponseSize));
  std::string frame;
  frame.reserve(4 + body.size());
  auto n = static_cast<uint32_t>(body.size());
  // Each cast keeps the low eight bits, so 258 is written as 0, 0, 1, 2.
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(body);
  return frame;
}

bool controlRequest::fromJson(const Json& j, controlRequest& out) {
  using namespace json_field;
  if (!onlyKeys(j, {"method", "snapshot", "revision", "request_id", "protection"})) return false;
  if (!read(j, "method", out.method) || !read(j, "snapshot", out.snapshot) || !read(j, "revision", out.revision) ||
      !read(j, "request_id", out.requestId))
    return false;
  if (const Json* p = find(j, "protection"); p && !p->is_null()) {
    // Decoded into a local, so a failure leaves out.protection alone; the text fields may already
    // have been written by then.
    nodeProtectionSnapshot protection;
    if (!nodeProtectionSnapshot::fromJson(*p, protection)) return false;
    out.protection = std::move(protection);
  }
  return true;
}

bool validRevision(std::string_view revision) {
  if (revision.size() != 64) return false;
  for (char c : revision) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

DispatchResult dispatch(controlEngine& engine, bool& stopping, const controlRequest& request) {
  DispatchResult result;
  Outcome outcome = success();
  if (request.requestId.size() > kMaxRequestIdBytes) {
    outcome = Error("请求标识无效");
  } else if (stopping) {
    outcome = Error("辅助程序正在退出");
  } else {
    outcome = runMethod(engine, stopping, request, result.stopAndExit);
  }
  // Read after the method ran, so the response shows its effect, and also filled in when the
  // request was refused.
  result.response = engine.Status().toJson();
  result.response["supported"] = true;
  if (!request.requestId.empty()) result.response["request_id"] = request.requestId;
  if (!outcome) {
    result.response["error"] = outcome.error().text();
  }
  return result;
}

// Invalid UTF-8 is replaced instead of making dump throw, and other non-ASCII text is written
// unescaped.
std::string encodeResponse(const Json& response) {
  // Object members are kept in a sorted map, so keys come out in ascending
  // byte order at every level.
  return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velnor
