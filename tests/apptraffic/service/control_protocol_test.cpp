#include "apptraffic/service/control_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor {
namespace {

// Records what the control protocol asks of the engine.
class RecordingEngine : public controlEngine {
 public:
  Outcome Activate(const std::string& revision) override {
    calls.push_back("Activate " + revision);
    return activateResult;
  }
  Outcome Pause() override {
    calls.push_back("Pause");
    return success();
  }
  Outcome Prepare(const Snapshot*) override {
    calls.push_back("Prepare");
    return success();
  }
  void SetHostPID(pid_t) override { calls.push_back("SetHostPID"); }
  EngineStatus Status() override { return status; }
  Outcome Stop() override {
    calls.push_back("Stop");
    if (stopResult) status.active = activeAfterStop;
    return stopResult;
  }
  Outcome UpdateNodeProtection(const nodeProtectionSnapshot&) override {
    calls.push_back("UpdateNodeProtection");
    return success();
  }

  EngineStatus status = idleEngineStatus();
  Outcome activateResult = success();
  Outcome stopResult = success();
  bool activeAfterStop = false;
  std::vector<std::string> calls;
};

controlRequest request(std::string method) {
  controlRequest r;
  r.method = std::move(method);
  return r;
}

const std::string kRevision = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ControlFrames, AcceptsBodyLengthsFromOneToTheLimit) {
  EXPECT_EQ(frameBodyLength({0, 0, 0, 1}).value(), 1u);
  EXPECT_EQ(frameBodyLength({0x00, 0x50, 0x00, 0x00}).value(), 5242880u);
  EXPECT_EQ(frameBodyLength({0x00, 0x50, 0x00, 0x01}).error().text(), "控制消息大小无效");
  EXPECT_EQ(frameBodyLength({0, 0, 0, 0}).error().text(), "控制消息大小无效");
  EXPECT_EQ(frameBodyLength({0xff, 0xff, 0xff, 0xff}).error().text(), "控制消息大小无效");
}

TEST(ControlFrames, EncodesABigEndianHeaderAndRefusesEmptyOrOversizedBodies) {
  EXPECT_EQ(encodeFrame("{}").value(), std::string("\0\0\0\2{}", 6));
  EXPECT_EQ(encodeFrame("").error().text(), "控制响应大小无效");
  EXPECT_EQ(encodeFrame(std::string(5242881, ' ')).error().text(), "控制响应大小无效");
  auto big = encodeFrame(std::string(5242880, ' '));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->substr(0, 4), std::string("\x00\x50\x00\x00", 4));
}

TEST(ControlRequests, DecodeStrictly) {
  auto ok = decodeStrict<controlRequest>(
      R"({"method":"updateNodeProtection","request_id":"x","protection":{"runtime_id":"a"},"revision":"r","snapshot":"s"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->method, "updateNodeProtection");
  EXPECT_TRUE(ok->protection.has_value());
  EXPECT_EQ(decodeStrict<controlRequest>(R"({"method":"x","Method":"y"})").error().text(), "控制消息格式无效");
  EXPECT_EQ(decodeStrict<controlRequest>(R"({"snapshot":{}})").error().text(), "控制消息格式无效");
  EXPECT_EQ(decodeStrict<controlRequest>(R"({"protection":[]})").error().text(), "控制消息格式无效");
  auto missing = decodeStrict<controlRequest>(R"({"protection":null})");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->protection.has_value());
}

TEST(ControlDispatch, RoutesMethodsAndReportsFailureTexts) {
  struct Case {
    controlRequest req;
    std::string error;  // "" for success
    std::vector<std::string> calls;
  };
  auto withRevision = [](std::string method, std::string revision) {
    controlRequest r = request(std::move(method));
    r.revision = std::move(revision);
    return r;
  };
  std::vector<Case> cases = {
      {request("status"), "", {}},
      {request("capabilities"), "", {}},
      {request("pause"), "", {"Pause"}},
      {withRevision("activate", kRevision), "", {"Activate " + kRevision}},
      {withRevision("resume", kRevision), "", {"Activate " + kRevision}},
      {withRevision("activate", kRevision.substr(1) + "A"), "规则版本无效", {}},
      {withRevision("resume", kRevision + "0"), "规则版本无效", {}},
      {request("prepare"), "控制消息大小无效", {}},
      {request("updateNodeProtection"), "节点保护信息缺失", {}},
      {request("STATUS"), "不支持的控制命令", {}},
      {request(""), "不支持的控制命令", {}},
  };
  for (const auto& c : cases) {
    RecordingEngine engine;
    bool stopping = false;
    auto result = dispatch(engine, stopping, c.req);
    EXPECT_EQ(result.response.value("error", ""), c.error) << c.req.method;
    EXPECT_EQ(engine.calls, c.calls) << c.req.method;
    EXPECT_EQ(result.response["supported"], true);
    EXPECT_FALSE(result.stopAndExit);
    EXPECT_FALSE(stopping);
  }
}

TEST(ControlDispatch, RefusesLongRequestIdsAndEchoesThem) {
  RecordingEngine engine;
  bool stopping = false;
  controlRequest r = request("pause");
  r.requestId = std::string(128, 'q');
  EXPECT_FALSE(dispatch(engine, stopping, r).response.contains("error"));
  r.requestId.push_back('q');
  engine.calls.clear();
  auto result = dispatch(engine, stopping, r);
  EXPECT_EQ(result.response["error"], "请求标识无效");
  EXPECT_EQ(result.response["request_id"], r.requestId);
  EXPECT_TRUE(engine.calls.empty());
  r.requestId.clear();
  EXPECT_FALSE(dispatch(engine, stopping, r).response.contains("request_id"));
}

TEST(ControlDispatch, StopThatReleasesCaptureEndsServing) {
  RecordingEngine engine;
  engine.status.active = true;
  bool stopping = false;
  auto result = dispatch(engine, stopping, request("stop"));
  EXPECT_TRUE(result.stopAndExit);
  EXPECT_TRUE(stopping);
  EXPECT_EQ(result.response["active"], false);

  auto later = dispatch(engine, stopping, request("status"));
  EXPECT_EQ(later.response["error"], "辅助程序正在退出");
  EXPECT_FALSE(later.stopAndExit);
}

TEST(ControlDispatch, StopThatLeavesCaptureActiveKeepsServing) {
  for (bool stopFails : {false, true}) {
    RecordingEngine engine;
    engine.status.active = true;
    engine.activeAfterStop = true;
    if (stopFails) engine.stopResult = Error("capture cleanup incomplete");
    bool stopping = false;
    auto result = dispatch(engine, stopping, request("stop"));
    EXPECT_FALSE(result.stopAndExit);
    EXPECT_FALSE(stopping);
    EXPECT_EQ(result.response.value("error", ""), stopFails ? "capture cleanup incomplete" : "");
  }
}

TEST(ControlDispatch, FailureReplacesTheEnginesLastErrorInTheResponse) {
  RecordingEngine engine;
  engine.status.error = "capture setup failed";
  bool stopping = false;
  EXPECT_EQ(dispatch(engine, stopping, request("status")).response["error"], "capture setup failed");
  engine.activateResult = Error("capture revision is not prepared");
  controlRequest r = request("activate");
  r.revision = kRevision;
  EXPECT_EQ(dispatch(engine, stopping, r).response["error"], "capture revision is not prepared");
}

TEST(ControlResponses, EncodeKeysInByteOrderAndIntegersExactly) {
  RecordingEngine engine;
  engine.status.nodeProtectionSequence = 9223372036854775807ULL;
  engine.status.dropped = 18446744073709551615ULL;
  engine.status.ownerFailures = 9007199254740993ULL;  // 2^53 + 1
  engine.status.evictedFlows = 9007199254740995ULL;
  engine.status.droppedNewFlows = 18446744073709551614ULL;
  engine.status.passedNewFlows = 9007199254740997ULL;
  engine.status.ownerAttribution = "kernel";
  engine.status.ownerLookupsKernel = 9007199254740995ULL;
  DiagnosticEntry entry;
  entry.eventId = "r.1";
  entry.pid = 42;
  engine.status.entries.push_back(entry);
  bool stopping = false;
  std::string text = encodeResponse(dispatch(engine, stopping, request("status")).response);
  EXPECT_NE(text.find(R"("node_protection_sequence":9223372036854775807)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("dropped_packets":18446744073709551615)"), std::string::npos);
  EXPECT_NE(text.find(R"("owner_lookup_failures":9007199254740993)"), std::string::npos);
  EXPECT_NE(text.find(R"("evicted_flows":9007199254740995)"), std::string::npos);
  EXPECT_NE(text.find(R"("dropped_new_flows":18446744073709551614)"), std::string::npos);
  EXPECT_NE(text.find(R"("passed_new_flows":9007199254740997)"), std::string::npos);
  EXPECT_NE(text.find(R"("owner_attribution":"kernel")"), std::string::npos);
  EXPECT_NE(text.find(R"("owner_lookups_kernel":9007199254740995)"), std::string::npos);
  EXPECT_NE(text.find(R"("owner_lookups_proc":0)"), std::string::npos);

  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::vector<std::string> entryKeys;
  for (auto& [k, v] : ordered["diagnostics"][0].items()) entryKeys.push_back(k);
  EXPECT_TRUE(std::is_sorted(entryKeys.begin(), entryKeys.end()));
  // Every status key except the four left out when empty, plus "supported".
  EXPECT_EQ(keys.size(), 27u) << text;
}

TEST(ControlResponses, DiagnosticsNameASandboxedOwnersAppBesideItsExecutable) {
  DiagnosticEntry entry;
  entry.eventId = "r.1";
  entry.application = "/app/bin/chat";
  EXPECT_FALSE(entry.toJson().contains("sandbox"));
  EXPECT_FALSE(entry.toJson().contains("app_id"));
  entry.sandbox = "flatpak";
  entry.appId = "org.example.Chat";
  const Json j = entry.toJson();
  EXPECT_EQ(j["application"], "/app/bin/chat");
  EXPECT_EQ(j["sandbox"], "flatpak");
  EXPECT_EQ(j["app_id"], "org.example.Chat");
}

}  // namespace
}  // namespace velnor
