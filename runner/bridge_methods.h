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

struct MethodRow {
  Method method;
  std::string_view name;  // on the channel and in the helper request
  const char* argument;   // the UI's argument that is the payload; null: none
  Counter counter;
  bool supersedes;        // raises the generation: cancels older requests
  bool ends_protection;   // raises the protection counter
  bool new_close_epoch;   // a close-time stop already queued can no longer close the window
  bool starts_capture;    // capture may come up: the window counts as active and busy
  bool settles_capture;   // its completion ends the busy state it or a start began
  bool jumps_queue;
  Wire wire;
  int timeout_ms;         // for the whole helper exchange
  bool answer_error_fails;  // an "error" member of the helper's answer fails it
  RecordEffect record;
  Outcome<Value> (Worker::*carry)(Request&);
};

// The row of a name on the channel, or null for an unknown method.
const MethodRow* FindMethod(std::string_view name);
const MethodRow& RowOf(Method method);

}  // namespace app_traffic
