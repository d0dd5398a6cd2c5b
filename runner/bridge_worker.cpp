/*
 * Carries out queued requests one at a time: Run takes a request from the Link, calls the step
 * named in its method row, settles the Link and posts a completion. Steps that connect first
 * branch on the result: a reachable helper gets an exchange, otherwise a ready-made status shape
 * or an error may stand in. CarryPrepare keeps the snapshot and revision that CarryActivate needs,
 * and a successful CarryStop drops them. Cancellation is cooperative, by comparing the request's
 * ticket with the Link's counters between slow calls. What a request learns about capture collects
 * in active_ and leaves with its completion.
 */
#include "runner/bridge_worker.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "runner/applications.h"
#include "runner/diagnostics.h"

namespace app_traffic {
namespace {

// The catalogue and staging code reports failures as exceptions; here they
// become outcomes.
template <class Function>
auto Guarded(Function&& function) -> Outcome<decltype(function())> {
  // Without this, an exception would unwind out of Run and leave the request unanswered. Only
  // types derived from std::exception are turned into outcomes.
  try {
    return function();
  } catch (const std::exception& e) {
    return Failed(e.what());
  }
}

}  // namespace

Worker::Worker(std::shared_ptr<Link> link, std::function<void(Completion)> complete)
    : link_(std::move(link)), complete_(std::move(complete)) {}

Worker::~Worker() {
  // std::string frees its buffer without clearing it, so the credentials have to be wiped by hand.
  Wipe(snapshot_);
  RemoveStagedHelper(staged_dir_);
}

void Worker::Run() {
  while (std::optional<Request> next = link_->Next()) {
    Request request = std::move(*next);
    const MethodRow& method = *request.method;
    // Cleared per request, so a completion cannot report what an earlier request learned.
    active_.reset();
    // A request superseded while it waited in the queue is answered as cancelled without running
    // its step.
    Outcome<Value> result = link_->Cancelled(request.ticket) ? Outcome<Value>(Cancelled())
                                                             : (this->*method.carry)(request);

    const bool map = result && IsMap(result->get());
    std::optional<bool> released;
    // Without an "active" member the answer says nothing about capture and released stays unset,
    // as for an application record. Otherwise release needs active not true and an explicit
    // boolean true: Inactive() gives true, Stale() gives false, and a missing capture_released
    // gives false.
    if (map && fl_value_lookup_string(result->get(), "active") != nullptr) {
      FlValue* member = fl_value_lookup_string(result->get(), "capture_released");
      released = !ActiveOf(result->get()) && member != nullptr && fl_value_get_type(member) == FL_VALUE_TYPE_BOOL &&
                 fl_value_get_bool(member);
    }
    // Runs for failed and cancelled requests too, and before the wipe below, because a
    // node-protection update hands its payload over as the record.
    link_->Settle(released, method.record, request.payload);
    if (map) {
      SetInt(result->get(), "routing_policy_bridge_version", 3);
      SetInt(result->get(), "system_protection_bridge_version", 3);
      SetInt(result->get(), "diagnostics_bridge_version", 2);
      // Filled in only when the helper gave none, so its own number stands.
      if (fl_value_lookup_string(result->get(), "diagnostics_version") == nullptr)
        SetInt(result->get(), "diagnostics_version", 0);
    }
    Wipe(request.payload);
    complete_(Completion{std::move(request), std::move(result), active_});
  }

  for (auto& request : link_->Drain()) {
    Wipe(request.payload);
    complete_(Completion{std::move(request), Cancelled(), std::nullopt});
  }
}

// --- The steps of the method table ---------------------------------------------

Outcome<Value> Worker::CarryStatus(Request& request) {
  auto connection = Connect();
  if (!connection) return connection.error();
  Value result;
  if (connection->reach == Reach::kLeftover) {
    result = Stale(true);
  } else if (connection->reach == Reach::kNoHelper) {
    result = Inactive();
  } else {
    // The row's answer_error_fails is false, so an answer with an "error" member still arrives
    // here as a result.
    auto answer = Exchange(*request.method, "", request.ticket, std::move(connection->fd));
    if (answer) {
      result = std::move(*answer);
    } else {
      // A cancellation wins over the leftover shape.
      if (WasCancelled(answer) || link_->Cancelled(request.ticket)) return Cancelled();
      // A connected helper that fails to answer is reported like a leftover: a status map with an
      // error text, not a failed call.
      result = Stale(true);
    }
  }
  // Exchange has set this for a real answer; the shapes built here have not, so it is set for all
  // of them.
  active_ = ActiveOf(result.get());
  return result;
}

Outcome<Value> Worker::CarryApplications(Request&) {
  auto records = Guarded([] { return Applications(); });
  if (!records) return records.error();
  Value list(fl_value_new_list());
  // The list takes over the reference that release() gives up, so nothing is unreferenced here.
  for (const auto& record : *records) fl_value_append_take(list.get(), ApplicationValue(record).release());
  return list;
}

Outcome<Value> Worker::CarryResolve(Request& request) {
  auto record = Guarded([&] { return ResolveApplication(request.payload); });
  if (!record) return record.error();
  return ApplicationValue(*record);
}

Outcome<Value> Worker::CarryPrepare(Request& request) {
  std::string revision;
  {
    // The block frees the decoded snapshot before the slow helper calls; only the revision
    // outlives it.
    auto snapshot = Decode(request.payload);
    if (!snapshot) return snapshot.error();
    std::int64_t schema = 0;
    revision = Text(snapshot->get(), "revision");
    // The host must match exactly, so "localhost" is refused.
    if (!Integer(snapshot->get(), "schema_version", schema) || (schema != 1 && schema != 2) || revision.empty() ||
        Text(snapshot->get(), "host") != "127.0.0.1")
      return Failed("应用分流配置无效");
  }
  auto connection = Connect();
  if (!connection) return connection.error();
  Outcome<Value> result = Cancelled();
  if (connection->reach == Reach::kLeftover)
    result = Stale(false);
  else if (connection->reach == Reach::kNoHelper)
    result = Inactive();
  else
    result = PrepareCapture(request.payload, request.ticket, std::move(connection->fd));
  if (!result) return result;
  // The stored snapshot changes only after success without cancellation, so a failed prepare
  // leaves the previous one usable. The leftover and no-helper shapes count as success, which lets
  // a later activation find its snapshot.
  if (link_->Cancelled(request.ticket)) return Cancelled();
  // Wiped before the assignment, which could otherwise free the old buffer or leave its tail
  // uncleared.
  Wipe(snapshot_);
  snapshot_ = request.payload;
  revision_ = revision;
  SetString(result->get(), "revision", revision_);
  return result;
}

Outcome<Value> Worker::CarryActivate(Request& request) {
  // With "r7" prepared, a request for "r6" fails here, as does any request after a completed stop
  // until the next prepare.
  if (snapshot_.empty() || request.payload != revision_) return Failed("应用分流配置版本不一致");
  const Ticket& ticket = request.ticket;
  if (auto ensured = Ensure(CallsFor(ticket)); !ensured) return ensured.error();
  if (link_->Cancelled(ticket)) return Cancelled();
  // Must precede PrepareCapture, which reads the protection record. From here on OfferProtection
  // leaves updates to the worker, so they queue behind this activation.
  link_->SetActivating();
  // Prepares again even after CarryPrepare, since that step can succeed without a helper and the
  // protection record may have changed since.
  if (auto prepared = PrepareCapture(snapshot_, ticket, {}); !prepared) return prepared;
  if (link_->Cancelled(ticket)) return Cancelled();
  auto result = Exchange(*request.method, revision_, ticket, {});
  if (result && link_->Cancelled(ticket)) return Cancelled();
  return result;
}

Outcome<Value> Worker::CarryPause(Request& request) {
  auto connection = Connect();
  if (!connection) return connection.error();
  if (connection->reach == Reach::kLeftover) return Stale(false);
  // Without a helper the exchange connects again and reports it missing.
  auto result = Exchange(*request.method, "", request.ticket, std::move(connection->fd));
  if (result) active_ = Boolean(result->get(), "active");
  return result;
}

Outcome<Value> Worker::CarryStop(Request& request) {
  auto result = Stop(request.ticket);
  if (!result) return result;
  // A failed or cancelled stop returns before the wipe, so the prepared snapshot remains for a
  // later activate or resume.
  if (link_->Cancelled(request.ticket)) return Cancelled();
  Wipe(snapshot_);
  revision_.clear();
  return result;
}

Outcome<Value> Worker::CarryProtection(Request& request) {
  auto connection = Connect();
  if (!connection) return connection.error();
  if (connection->reach == Reach::kLeftover) return Stale(false);
  if (connection->reach == Reach::kNoHelper) return Inactive();
  return Exchange(*request.method, request.payload, request.ticket, std::move(connection->fd));
}

// --- Talking to the helper -----------------------------------------------------

Outcome<Value> Worker::Exchange(const MethodRow& method, const std::string& payload, const Ticket& ticket,
                                UniqueFd fd) {
  // Callers with no open connection pass an empty descriptor, as PrepareCapture does for its
  // second exchange.
  if (!fd) {
    auto connection = Connect();
    if (!connection) return connection.error();
    if (connection->reach != Reach::kConnected) return Failed("应用分流辅助程序未运行");
    fd = std::move(connection->fd);
  }

  Value request(fl_value_new_map());
  SetString(request.get(), "method", std::string(method.name));
  // Exchanges made under one ticket share this id, for example the capabilities, prepare and
  // activate calls of one activation.
  SetString(request.get(), "request_id", std::to_string(ticket.value));
  if (method.wire == Wire::kText) {
    SetString(request.get(), method.argument, payload);
  } else if (method.wire == Wire::kObject) {
    auto object = Decode(payload);
    if (!object) return object.error();
    fl_value_set_string_take(request.get(), method.argument, object->release());
  }
  auto encoded = Encode(request.get());
  request.reset();
  if (!encoded) return encoded.error();

  const CancelWatch watch{&link_->cancel_event(), [this, &ticket] { return link_->Cancelled(ticket); }};
  auto response = ExchangeFrame(fd, *encoded, watch, method.timeout_ms);
  // Wiped before the response is checked, so the failure path is covered too.
  Wipe(*encoded);
  if (!response) return response.error();

  auto answer = Decode(*response);
  if (!answer) return answer;
  if (watch.Cancelled()) return Cancelled();
  // Recorded before the error check: an answer with active true and an "error" fails the request,
  // yet its completion still reports capture as active.
  active_ = ActiveOf(answer->get());
  if (method.answer_error_fails) {
    const std::string error = Text(answer->get(), "error");
    if (!error.empty()) return Failed(error);
  }
  return answer;
}

Outcome<Value> Worker::PrepareCapture(const std::string& snapshot, const Ticket& ticket, UniqueFd fd) {
  // This exchange uses up the caller's descriptor, so the prepare below opens its own connection.
  auto capabilities = Exchange(RowOf(Method::kCapabilities), "", ticket, std::move(fd));
  if (!capabilities) return capabilities;
  std::int64_t version = 0;
  // The version must be exactly 3; a missing member, 2 or 4 all fail before the snapshot is sent.
  if (!Integer(capabilities->get(), "system_protection_version", version) || version != 3)
    return Failed("辅助组件缺少系统连接保护，请更新完整安装包");
  if (!Integer(capabilities->get(), "routing_policy_version", version) || version != 3)
    return Failed("辅助组件不支持目录及兜底策略，请更新完整安装包");

  auto decoded = Decode(snapshot);
  if (!decoded) return decoded;
  if (const std::string record = link_->Protection(); !record.empty()) {
    auto protection = Decode(record);
    if (!protection) return protection;
    // A record for another revision is left out, not treated as an error: one for "r6" is ignored
    // when "r7" is prepared.
    if (Text(protection->get(), "revision") == Text(decoded->get(), "revision"))
      fl_value_set_string_take(decoded->get(), "node_protection", protection->release());
  }
  auto encoded = Encode(decoded->get());
  decoded->reset();
  if (!encoded) return encoded.error();
  auto adapted = SnapshotForDiagnostics(*encoded, capabilities->get());
  Wipe(*encoded);
  if (!adapted) return adapted.error();
  auto result = Exchange(RowOf(Method::kPrepare), *adapted, ticket, {});
  Wipe(*adapted);
  return result;
}

Outcome<Value> Worker::Stop(const Ticket& ticket) {
  auto connection = Connect();
  if (!connection) return connection.error();
  if (connection->reach == Reach::kNoHelper) {
    active_ = false;
    return Inactive();
  }
  if (connection->reach == Reach::kLeftover) return PrivilegedStop(ticket);
  auto result = Exchange(RowOf(Method::kStop), "", ticket, std::move(connection->fd));
  // Success alone is not enough: an answer that still says active falls through to the privileged
  // stop.
  if (result && !ActiveOf(result->get())) {
    active_ = false;
    return result;
  }
  // The helper could not stop capture, or could not be asked: stop it with
  // the administrator's authorisation instead.
  if (link_->Cancelled(ticket)) return Cancelled();
  return PrivilegedStop(ticket);
}

Outcome<Value> Worker::PrivilegedStop(const Ticket& ticket) {
  // The qualified name is needed, since the plain one would find this member function instead.
  if (auto stopped = app_traffic::PrivilegedStop(CallsFor(ticket)); !stopped) return stopped.error();
  return Inactive();
}

PrivilegedCalls Worker::CallsFor(const Ticket& ticket) {
  PrivilegedCalls calls;
  calls.uid = ::getuid();
  calls.host_pid = ::getpid();
  calls.connect = [] { return Connect(); };
  // The ticket is captured by value, so the callback does not depend on the caller's reference.
  // The answer is reduced to success or failure, but Exchange still updates active_ from it.
  calls.status = [this, ticket](UniqueFd fd) -> Outcome<void> {
    auto answer = Exchange(RowOf(Method::kStatus), "", ticket, std::move(fd));
    if (!answer) return answer.error();
    return {};
  };
  calls.cancelled = [this, ticket] { return link_->Cancelled(ticket); };
  calls.cancel_event = &link_->cancel_event();
  calls.supported = [] { return Supported(); };
  calls.stage_helper = [this] { return Guarded([this] { return StageHelper(staged_dir_); }); };
  calls.set_active = [this](bool active) { active_ = active; };
  return calls;
}

}  // namespace app_traffic
