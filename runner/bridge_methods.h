// The methods of the UI's "velnor/app-traffic" channel, one table row each:
// what a call carries, what it does to the counters that cancel older
// requests, how it goes to the helper and which step of the worker carries
// it out. Nothing else in the bridge looks at a method's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runner/bridge_values.h"
#include "runner/outcome.h"

namespace app_traffic {

enum class Method {
  kStatus,
  kCapabilities,
  kApplications,
  kResolveApplication,
  kPrepare,
  kActivate,
  kResume,
  kPause,
  kStop,
  kUpdateNodeProtection,
};

// Which counter decides whether a queued request is still wanted: newer
// requests of the same kind raise it, and a request whose value is behind
// is cancelled.
enum class Counter {
  kGeneration,  // everything but node protection
  kProtection,  // node-protection updates
};

// How the payload goes into the helper request.
enum class Wire {
  kNone,
  kText,    // a string member named after the argument
  kObject,  // the payload's JSON object as that member
};

// What a finished request does to the node-protection record.
enum class RecordEffect { kNone, kClear, kStore };

class Worker;
struct Request;

// Time the helper has for one exchange, unless the method says otherwise.
inline constexpr int kExchangeTimeoutMs = 4'500;

struct MethodRow {
  Method method;
  std::string_view name;              // on the channel and in the helper request
  const char* argument = nullptr;     // the UI's argument that is the payload; null: none
  Counter counter = Counter::kGeneration;
  bool supersedes = false;            // raises the generation: cancels older requests
  bool ends_protection = false;       // raises the protection counter
  bool new_close_epoch = false;       // a close-time stop already queued can no longer close the window
  bool starts_capture = false;        // capture may come up: the window counts as active and busy
  bool settles_capture = false;       // its completion ends the busy state a start began
  bool jumps_queue = false;
  Wire wire = Wire::kNone;
  int timeout_ms = kExchangeTimeoutMs;  // for the whole helper exchange
  bool answer_error_fails = true;     // an "error" member of the helper's answer fails it
  RecordEffect record = RecordEffect::kNone;
  Outcome<Value> (Worker::*carry)(Request&) = nullptr;
};

// The row of a name on the channel, or null for an unknown method.
const MethodRow* FindMethod(std::string_view name);
const MethodRow& RowOf(Method method);

}  // namespace app_traffic
