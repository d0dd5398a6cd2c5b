// An engine for relay tests: the real relay listeners and runtime, with the
// kernel capture (table, queue, policy routing) left out.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "apptraffic/capture/engine_linux.h"
#include "apptraffic/relay/relay_linux.h"
#include "tests/support/hex.h"
#include "tests/support/relay_only_capture.h"

namespace velnor::test {

inline const std::string kRelayRevision = hex(0xb1, 64);

// A valid snapshot whose core is 127.0.0.1:`corePort`.
inline Snapshot relaySnapshot(uint16_t corePort, const Json& rules = Json::array()) {
  Json protection = {{"runtime_id", hex(0x61, 32)},
                     {"revision", kRelayRevision},
                     {"sequence", 1},
                     {"nodes", Json::array()}};
  Json j = {{"schema_version", 2},
            {"revision", kRelayRevision},
            {"host", "127.0.0.1"},
            {"port", corePort},
            {"default_username", hex(1, 64)},
            {"default_password", hex(2, 64)},
            {"fallback_action", "global"},
            {"rules", rules},
            {"node_protection", protection}};
  auto s = DecodeSnapshot(j.dump());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
  return s.ok() ? *s : Snapshot{};
}

// Created, prepared and activated: relays open and capture routing.
// `hostPid` is a process of `desktopUid`, the user the engine serves.
inline std::unique_ptr<Engine> routingRelayEngine(uint16_t corePort, pid_t hostPid = ::getpid(),
                                                  uid_t desktopUid = ::getuid()) {
  auto engine = NewEngine(hostPid, desktopUid, std::make_unique<RelayOnlyCapture>());
  EXPECT_TRUE(engine.ok()) << (engine.ok() ? "" : engine.error().text());
  if (!engine.ok()) return nullptr;
  Snapshot s = relaySnapshot(corePort);
  auto prepared = (*engine)->Prepare(&s);
  EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error().text());
  auto activated = (*engine)->Activate(kRelayRevision);
  EXPECT_TRUE(activated.ok()) << (activated.ok() ? "" : activated.error().text());
  return std::move(*engine);
}

inline Route routeWith(std::string username, std::string password) {
  Route route;
  route.username = Secret(std::move(username));
  route.password = Secret(std::move(password));
  route.action = "proxy";
  return route;
}

// Runs dialSOCKS on the engine's relay runtime and waits for its result.
inline Result<CoreConnection> dialOnRuntime(Engine& engine, uint16_t corePort, const Route& route,
                                            SocksAddress destination, uint8_t command = kSocksCommandConnect) {
  auto runtime = engine.relayRuntime();
  if (!runtime) return Error("no relay runtime");
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->host = "127.0.0.1";
  snapshot->port = corePort;
  auto promise = std::make_shared<std::promise<Result<CoreConnection>>>();
  auto done = promise->get_future();
  asio::co_spawn(
      runtime->next(),
      [&engine, promise, snapshot, command, destination, route,
       generation = engine.generation()]() -> asio::awaitable<void> {
        promise->set_value(
            co_await dialSOCKS(engine.flows(), engine, nullptr, 0, snapshot, command, destination, route, generation));
      },
      asio::detached);
  return done.get();
}

}  // namespace velnor::test
