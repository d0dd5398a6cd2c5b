// What one step of a UI request gives back: its value, or the error the UI
// is answered with. A request that was cancelled (a newer request superseded
// it, or the window's bridge is going away) is one such error, told apart by
// its code, not by its text: cancellation is an ordinary outcome.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include "apptraffic/base/result.h"

namespace app_traffic {

template <class T>
using Outcome = velnor::Result<T>;

// The error text the UI receives for a cancelled request.
inline constexpr char kCancelledText[] = "service_action_cancelled";

// A failure with the text the UI shows.
inline velnor::Error Failed(std::string text) { return velnor::Error(std::move(text)); }
inline velnor::Error Cancelled() { return velnor::Error(kCancelledText, ECANCELED); }

template <class T>
bool WasCancelled(const Outcome<T>& outcome) {
  return !outcome.ok() && outcome.error().code() == ECANCELED;
}

}  // namespace app_traffic
