#include "runner/bridge.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "runner/applications.h"
#include "runner/diagnostics.h"
#include "runner/privileged.h"
#include "runner/transport.h"

namespace app_traffic {
namespace {

constexpr char kChannel[] = "velnor/app-traffic";
constexpr char kCancelled[] = "service_action_cancelled";
constexpr int kStopTimeoutMs = 18'000;
constexpr int kExchangeTimeoutMs = 4'500;
constexpr guint kCloseTimerMs = 19'000;
constexpr std::size_t kMaxProtectionBytes = 1'048'576;
constexpr char kCloseRefused[] = "应用分流尚未确认停止，已取消退出。请完成或取消管理员授权后重试。";

constexpr std::array<std::string_view, 10> kMethods = {
    "status", "capabilities", "applications", "resolveApplication", "prepare",
    "activate", "resume", "pause", "stop", "updateNodeProtection"};

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }

// The member `key` when it is an integer.
bool Integer(FlValue* value, const char* key, int64_t& out) {
  if (value == nullptr || fl_value_get_type(value) != FL_VALUE_TYPE_MAP) return false;
  FlValue* member = fl_value_lookup_string(value, key);
  if (member == nullptr || fl_value_get_type(member) != FL_VALUE_TYPE_INT) return false;
  out = fl_value_get_int(member);
  return true;
}

bool IsMap(FlValue* value) { return value != nullptr && fl_value_get_type(value) == FL_VALUE_TYPE_MAP; }

// The member "active" as the helper's answer states it: a boolean, else false.
bool ActiveOf(FlValue* value) { return Boolean(value, "active"); }

void SetString(FlValue* map, const char* key, const std::string& text) {
  fl_value_set_string_take(map, key, fl_value_new_string(text.c_str()));
}

void SetBool(FlValue* map, const char* key, bool flag) {
  fl_value_set_string_take(map, key, fl_value_new_bool(flag));
}

void SetInt(FlValue* map, const char* key, int64_t number) {
  fl_value_set_string_take(map, key, fl_value_new_int(number));
}

// What the main thread does with one outcome of the worker.
struct Outcome {
  Request request;
  Value result;
  std::string error;
};

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  return static_cast<State*>(data)->CanClose() ? TRUE : FALSE;
}

void HandleMethodCall(FlMethodChannel*, FlMethodCall* call, gpointer data);

}  // namespace

void Wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// --- Request ---------------------------------------------------------------

Request::Request(std::string method_, std::string payload_, FlMethodCall* call_, std::uint64_t generation_,
                 std::uint64_t close_epoch_, std::uint64_t protection_generation_)
    : method(std::move(method_)),
      payload(std::move(payload_)),
      call(call_ != nullptr ? FL_METHOD_CALL(g_object_ref(call_)) : nullptr),
      generation(generation_),
      close_epoch(close_epoch_),
      protection_generation(protection_generation_) {}

Request::Request(Request&& other) noexcept
    : method(std::move(other.method)),
      payload(std::move(other.payload)),
      call(std::exchange(other.call, nullptr)),
      generation(other.generation),
      close_epoch(other.close_epoch),
      protection_generation(other.protection_generation) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    Wipe(payload);
    if (call != nullptr) g_object_unref(call);
    method = std::move(other.method);
    payload = std::move(other.payload);
    call = std::exchange(other.call, nullptr);
    generation = other.generation;
    close_epoch = other.close_epoch;
    protection_generation = other.protection_generation;
  }
  return *this;
}

Request::~Request() {
  Wipe(payload);
  if (call != nullptr) g_object_unref(call);
}

// --- Value helpers ---------------------------------------------------------

std::string Text(FlValue* value, const char* key) {
  if (!IsMap(value)) return {};
  FlValue* member = fl_value_lookup_string(value, key);
  if (member == nullptr || fl_value_get_type(member) != FL_VALUE_TYPE_STRING) return {};
  return fl_value_get_string(member);
}

bool Boolean(FlValue* value, const char* key) {
  if (!IsMap(value)) return false;
  FlValue* member = fl_value_lookup_string(value, key);
  return member != nullptr && fl_value_get_type(member) == FL_VALUE_TYPE_BOOL && fl_value_get_bool(member);
}

std::string Argument(FlValue* arguments, const char* key) {
  if (arguments == nullptr || fl_value_get_type(arguments) == FL_VALUE_TYPE_NULL) Fail("应用分流参数不完整");
  if (fl_value_get_type(arguments) == FL_VALUE_TYPE_STRING) return fl_value_get_string(arguments);
  std::string text = Text(arguments, key);
  if (text.empty()) Fail("应用分流参数不完整");
  return text;
}

Value Decode(const std::string& text) {
  if (text.size() > kMaxFrameBytes) Fail("应用分流消息过大");
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  Value value(fl_json_message_codec_decode(codec, text.c_str(), nullptr));
  if (!IsMap(value.get())) Fail("应用分流消息格式无效");
  return value;
}

std::string Encode(FlValue* value) {
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  gchar* encoded = fl_json_message_codec_encode(codec, value, nullptr);
  if (encoded == nullptr) Fail("应用分流参数无法编码");
  std::string text(encoded);
  // The text may hold a snapshot with credentials.
  ::explicit_bzero(encoded, text.size());
  g_free(encoded);
  return text;
}

bool Supported() {
  if (::getuid() == 0) return false;
  if (PkexecPath().empty()) return false;
  const std::string helper = HelperPath();
  return !helper.empty() && ::access(helper.c_str(), X_OK) == 0;
}

Value Inactive() {
  Value shape(fl_value_new_map());
  SetBool(shape.get(), "supported", Supported());
  SetBool(shape.get(), "ready", false);
  SetBool(shape.get(), "active", false);
  SetBool(shape.get(), "capture_released", true);
  SetBool(shape.get(), "paused", false);
  SetString(shape.get(), "revision", "");
  return shape;
}

Value Stale(bool with_error) {
  Value shape = Inactive();
  SetBool(shape.get(), "active", true);
  SetBool(shape.get(), "capture_released", false);
  SetBool(shape.get(), "paused", true);
  SetString(shape.get(), "system_protection_state", "failed");
  SetString(shape.get(), "system_protection_reason", "component_lost");
  if (with_error) SetString(shape.get(), "error", "检测到应用分流残留，需要管理员授权后恢复或停止");
  return shape;
}

Value ApplicationValue(const ApplicationRecord& record) {
  Value value(fl_value_new_map());
  SetString(value.get(), "platform", "linux");
  SetString(value.get(), "path", record.path);
  SetString(value.get(), "name", record.name);
  if (record.directory) SetString(value.get(), "match_kind", "directory");
  if (!record.icon.empty()) SetString(value.get(), "icon", record.icon);
  if (!record.bundleId.empty()) SetString(value.get(), "bundle_id", record.bundleId);
  return value;
}

// --- State -----------------------------------------------------------------

State::State(GtkWindow* window) { g_weak_ref_init(&window_, window); }

State::~State() {
  Wipe(snapshot_);
  RemoveStagedHelper(staged_dir_);
  g_weak_ref_clear(&window_);
}

void State::Enqueue(Request request, bool front) {
  {
    std::lock_guard lock(mutex_);
    if (front)
      queue_.push_front(std::move(request));
    else
      queue_.push_back(std::move(request));
  }
  wake_.notify_one();
}

void State::Check(std::uint64_t generation) const {
  if (closing_ || generation != generation_) Fail(kCancelled);
}

int State::Connect() const { return app_traffic::Connect(); }

bool State::Cancelled(const std::string& method, std::uint64_t generation) const {
  if (closing_) return true;
  if (method == "updateNodeProtection") return protection_generation_ != generation;
  return generation_ != generation;
}

void State::Run() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_.load() || !queue_.empty(); });
      if (closing_) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }

    Value result;
    std::string error;
    try {
      const bool stale = request.method == "updateNodeProtection"
                             ? (closing_ || protection_generation_ != request.protection_generation)
                             : (closing_ || generation_ != request.generation);
      if (stale) Fail(kCancelled);
      result = Carry(request);
    } catch (const std::exception& e) {
      error = e.what();
      result.reset();
    }

    const bool map = result && IsMap(result.get());
    {
      std::lock_guard lock(mutex_);
      activating_ = false;
      if (error.empty() && map && fl_value_lookup_string(result.get(), "active") != nullptr) {
        FlValue* released = fl_value_lookup_string(result.get(), "capture_released");
        released_ = !ActiveOf(result.get()) && released != nullptr &&
                    fl_value_get_type(released) == FL_VALUE_TYPE_BOOL && fl_value_get_bool(released);
        if (request.method == "stop") protection_.clear();
        if (request.method == "updateNodeProtection") protection_ = request.payload;
      }
    }
    if (map) {
      SetInt(result.get(), "routing_policy_bridge_version", 3);
      SetInt(result.get(), "system_protection_bridge_version", 3);
      SetInt(result.get(), "diagnostics_bridge_version", 2);
      if (fl_value_lookup_string(result.get(), "diagnostics_version") == nullptr)
        SetInt(result.get(), "diagnostics_version", 0);
    }
    Wipe(request.payload);
    Complete(std::move(request), std::move(result), error);
  }

  std::deque<Request> drained;
  {
    std::lock_guard lock(mutex_);
    drained.swap(queue_);
  }
  for (auto& request : drained) {
    Wipe(request.payload);
    Complete(std::move(request), Value(), kCancelled);
  }
}

Value State::Carry(Request& request) {
  const std::string& method = request.method;
  const std::uint64_t generation = request.generation;

  if (method == "applications") {
    Value list(fl_value_new_list());
    for (const auto& record : Applications()) fl_value_append_take(list.get(), ApplicationValue(record).release());
    return list;
  }
  if (method == "resolveApplication") return ApplicationValue(ResolveApplication(request.payload));

  if (method == "status" || method == "capabilities") {
    Value result;
    const int fd = Connect();
    if (fd == kLeftover) {
      result = Stale(true);
    } else if (fd == kNoHelper) {
      result = Inactive();
    } else {
      try {
        result = Exchange(method, "", generation, fd);
      } catch (const std::exception&) {
        Check(generation);  // a cancellation wins over the leftover shape
        result = Stale(true);
      }
    }
    active_ = ActiveOf(result.get());
    return result;
  }

  if (method == "prepare") {
    Value snapshot = Decode(request.payload);
    int64_t schema = 0;
    const std::string revision = Text(snapshot.get(), "revision");
    if (!Integer(snapshot.get(), "schema_version", schema) || (schema != 1 && schema != 2) || revision.empty() ||
        Text(snapshot.get(), "host") != "127.0.0.1")
      Fail("应用分流配置无效");
    snapshot.reset();
    Value result;
    const int fd = Connect();
    if (fd == kLeftover)
      result = Stale(false);
    else if (fd == kNoHelper)
      result = Inactive();
    else
      result = PrepareCapture(request.payload, generation, fd);
    Check(generation);
    Wipe(snapshot_);
    snapshot_ = request.payload;
    revision_ = revision;
    SetString(result.get(), "revision", revision_);
    return result;
  }

  if (method == "activate" || method == "resume") {
    if (snapshot_.empty() || request.payload != revision_) Fail("应用分流配置版本不一致");
    Ensure(generation);
    Check(generation);
    {
      std::lock_guard lock(mutex_);
      activating_ = true;
    }
    PrepareCapture(snapshot_, generation, -1);
    Check(generation);
    Value result = Exchange(method, revision_, generation, -1);
    Check(generation);
    return result;
  }

  if (method == "pause") {
    const int fd = Connect();
    if (fd == kLeftover) return Stale(false);
    Value result = Exchange("pause", "", generation, fd);
    active_ = Boolean(result.get(), "active");
    return result;
  }

  if (method == "stop") {
    Value result = Stop(generation);
    Check(generation);
    Wipe(snapshot_);
    revision_.clear();
    return result;
  }

  if (method == "updateNodeProtection") {
    const int fd = Connect();
    if (fd == kLeftover) return Stale(false);
    if (fd == kNoHelper) return Inactive();
    return Exchange("updateNodeProtection", request.payload, request.protection_generation, fd);
  }

  Fail("应用分流操作不受支持");
}

Value State::Exchange(const std::string& method, const std::string& payload, std::uint64_t generation,
                      int descriptor) {
  Descriptor fd(descriptor);
  if (descriptor < 0) {
    const int connected = Connect();
    if (connected < 0) Fail("应用分流辅助程序未运行");
    fd.reset(connected);
  }

  Value request(fl_value_new_map());
  SetString(request.get(), "method", method);
  SetString(request.get(), "request_id", std::to_string(generation));
  if (method == "prepare") {
    SetString(request.get(), "snapshot", payload);
  } else if (method == "updateNodeProtection") {
    fl_value_set_string_take(request.get(), "protection", Decode(payload).release());
  } else if (method == "activate" || method == "resume") {
    SetString(request.get(), "revision", payload);
  }
  std::string encoded = Encode(request.get());
  request.reset();

  const auto cancelled = [this, &method, generation] { return Cancelled(method, generation); };
  std::string response;
  try {
    response = ExchangeFrame(fd, encoded, cancelled, method == "stop" ? kStopTimeoutMs : kExchangeTimeoutMs);
  } catch (...) {
    Wipe(encoded);
    throw;
  }
  Wipe(encoded);

  Value answer = Decode(response);
  if (cancelled()) Fail(kCancelled);
  active_ = ActiveOf(answer.get());
  if (method != "status" && method != "capabilities") {
    const std::string error = Text(answer.get(), "error");
    if (!error.empty()) throw std::runtime_error(error);
  }
  return answer;
}

Value State::PrepareCapture(const std::string& snapshot, std::uint64_t generation, int descriptor) {
  Value capabilities = Exchange("capabilities", "", generation, descriptor);
  int64_t version = 0;
  if (!Integer(capabilities.get(), "system_protection_version", version) || version != 3)
    Fail("辅助组件缺少系统连接保护，请更新完整安装包");
  if (!Integer(capabilities.get(), "routing_policy_version", version) || version != 3)
    Fail("辅助组件不支持目录及兜底策略，请更新完整安装包");

  Value decoded = Decode(snapshot);
  {
    std::lock_guard lock(mutex_);
    if (!protection_.empty()) {
      Value protection = Decode(protection_);
      if (Text(protection.get(), "revision") == Text(decoded.get(), "revision"))
        fl_value_set_string_take(decoded.get(), "node_protection", protection.release());
    }
  }
  std::string encoded = Encode(decoded.get());
  decoded.reset();
  std::string adapted;
  try {
    adapted = SnapshotForDiagnostics(encoded, capabilities.get());
  } catch (...) {
    Wipe(encoded);
    throw;
  }
  Wipe(encoded);
  try {
    Value result = Exchange("prepare", adapted, generation, -1);
    Wipe(adapted);
    return result;
  } catch (...) {
    Wipe(adapted);
    throw;
  }
}

Value State::Stop(std::uint64_t generation) {
  const int fd = Connect();
  if (fd == kNoHelper) {
    active_ = false;
    return Inactive();
  }
  if (fd == kLeftover) return PrivilegedStop(generation);
  try {
    Value result = Exchange("stop", "", generation, fd);
    if (ActiveOf(result.get())) Fail("应用分流捕获尚未停止");
    active_ = false;
    return result;
  } catch (const std::exception&) {
    Check(generation);
    return PrivilegedStop(generation);
  }
}

namespace {

PrivilegedCalls CallsFor(State& state, std::uint64_t generation) {
  PrivilegedCalls calls;
  calls.uid = ::getuid();
  calls.host_pid = ::getpid();
  calls.connect = [&state] { return state.Connect(); };
  calls.status = [&state, generation](int fd) { state.Exchange("status", "", generation, fd); };
  calls.check = [&state, generation] { state.Check(generation); };
  calls.cancelled = [&state, generation] { return state.closing_ || state.generation_ != generation; };
  calls.supported = [] { return Supported(); };
  calls.stage_helper = [&state] { return StageHelper(state.staged_dir_); };
  calls.set_active = [&state](bool active) { state.active_ = active; };
  return calls;
}

}  // namespace

void State::Ensure(std::uint64_t generation) { app_traffic::Ensure(CallsFor(*this, generation)); }

Value State::PrivilegedStop(std::uint64_t generation) {
  app_traffic::PrivilegedStop(CallsFor(*this, generation));
  return Inactive();
}

void State::Complete(Request request, Value result, const std::string& error) {
  auto outcome = std::make_shared<Outcome>(Outcome{std::move(request), std::move(result), error});
  Main([self = shared_from_this(), outcome] {
    Request& request = outcome->request;
    if (request.call != nullptr) {
      if (!self->closing_) {
        if (!outcome->error.empty())
          fl_method_call_respond_error(request.call, "app_traffic", outcome->error.c_str(), nullptr, nullptr);
        else
          fl_method_call_respond_success(request.call, outcome->result.get(), nullptr);
      }
      g_clear_object(&request.call);
    }
    if ((request.method == "activate" || request.method == "resume" || request.method == "stop") &&
        request.generation == self->generation_)
      self->busy_ = false;
    if (request.close_epoch != 0 && self->close_pending_ && request.close_epoch == self->close_epoch_) {
      if (self->close_timer_ != 0) {
        g_source_remove(self->close_timer_);
        self->close_timer_ = 0;
      }
      self->close_pending_ = false;
      g_autoptr(GtkWindow) window = GTK_WINDOW(g_weak_ref_get(&self->window_));
      if (window != nullptr) {
        if (!outcome->error.empty() || !outcome->result || ActiveOf(outcome->result.get())) {
          self->ShowCloseRefused();
        } else {
          self->close_allowed_ = true;
          self->allowed_epoch_ = request.close_epoch;
          gtk_window_close(window);
        }
      }
    }
    outcome->result.reset();
  });
}

bool State::CanClose() {
  if (!active_ && !busy_) return false;
  if (close_allowed_ && allowed_epoch_ == close_epoch_) return false;
  if (close_pending_) return true;
  close_pending_ = true;
  close_allowed_ = false;
  ++protection_generation_;
  const std::uint64_t generation = ++generation_;
  const std::uint64_t epoch = ++close_epoch_;
  Enqueue(Request("stop", "", nullptr, generation, epoch, 0), true);
  close_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseTimerMs,
      [](gpointer data) -> gboolean {
        auto& self = *static_cast<std::shared_ptr<State>*>(data);
        self->close_timer_ = 0;
        if (self->close_pending_) {
          self->close_pending_ = false;
          ++self->close_epoch_;  // the outstanding stop can no longer close the window
          self->ShowCloseRefused();
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<State>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  return true;
}

void State::ShowCloseRefused() {
  g_autoptr(GtkWindow) window = GTK_WINDOW(g_weak_ref_get(&window_));
  if (window == nullptr) return;
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", kCloseRefused);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// --- Bridge ----------------------------------------------------------------

namespace {

// The node-protection checks of an update; true when it was answered at once
// (capture released and nothing activating: the text is only stored).
bool CheckProtection(State& state, FlMethodCall* call, const std::string& payload) {
  Value value = Decode(payload);
  if (payload.size() > kMaxProtectionBytes) Fail("节点保护信息无效");
  FlValue* runtime_id = fl_value_lookup_string(value.get(), "runtime_id");
  int64_t sequence = 0;
  if (runtime_id == nullptr || fl_value_get_type(runtime_id) != FL_VALUE_TYPE_STRING ||
      std::strlen(fl_value_get_string(runtime_id)) != 32 || Text(value.get(), "revision").empty() ||
      !Integer(value.get(), "sequence", sequence) || sequence <= 0 ||
      fl_value_lookup_string(value.get(), "nodes") == nullptr)
    Fail("节点保护信息无效");

  std::lock_guard lock(state.mutex_);
  if (!state.protection_.empty()) {
    Value previous = Decode(state.protection_);
    if (Text(previous.get(), "runtime_id") == Text(value.get(), "runtime_id")) {
      int64_t previous_sequence = 0;
      Integer(previous.get(), "sequence", previous_sequence);
      if (Text(previous.get(), "revision") != Text(value.get(), "revision") || sequence < previous_sequence)
        Fail("节点保护更新已过期");
    }
  }
  if (state.released_ && !state.activating_) {
    state.protection_ = payload;
    Value inactive = Inactive();
    fl_method_call_respond_success(call, inactive.get(), nullptr);
    return true;
  }
  return false;
}

void HandleMethodCall(FlMethodChannel*, FlMethodCall* call, gpointer data) {
  std::shared_ptr<State> state = *static_cast<std::shared_ptr<State>*>(data);
  const std::string name = fl_method_call_get_name(call);
  bool known = false;
  for (auto method : kMethods) known = known || name == method;
  if (!known) {
    fl_method_call_respond_not_implemented(call, nullptr);
    return;
  }
  std::string payload;
  try {
    FlValue* arguments = fl_method_call_get_args(call);
    if (name == "prepare") {
      payload = Argument(arguments, "snapshot");
    } else if (name == "updateNodeProtection") {
      payload = Argument(arguments, "protection");
      if (CheckProtection(*state, call, payload)) return;
    } else if (name == "activate" || name == "resume") {
      payload = Argument(arguments, "revision");
    } else if (name == "resolveApplication") {
      payload = Argument(arguments, "path");
    }

    if (name == "prepare") {
      ++state->generation_;
      ++state->close_epoch_;
    } else if (name == "stop") {
      ++state->generation_;
      ++state->protection_generation_;
    } else if (name == "activate" || name == "resume") {
      ++state->close_epoch_;
      state->active_ = true;
      state->busy_ = true;
    }
    state->Enqueue(Request(name, std::move(payload), call, state->generation_, 0, state->protection_generation_),
                   name == "stop");
  } catch (const std::exception& e) {
    Wipe(payload);
    fl_method_call_respond_error(call, "app_traffic", e.what(), nullptr, nullptr);
  }
}

}  // namespace

Bridge::Bridge(FlBinaryMessenger* messenger, GtkWindow* window) : state_(std::make_shared<State>(window)) {
  {
    g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
    channel_ = fl_method_channel_new(messenger, kChannel, FL_METHOD_CODEC(codec));
  }
  fl_method_channel_set_method_call_handler(channel_, HandleMethodCall, new std::shared_ptr<State>(state_),
                                            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  // Connected before the shell's own handler, so a refused close stops there.
  if (window != nullptr)
    delete_handler_ = g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), state_.get());
  // The first status only updates the worker's view of capture.
  state_->Enqueue(Request("status", "", nullptr, 0, 0, 0), false);
  std::thread([state = state_] { state->Run(); }).detach();
}

Bridge::~Bridge() {
  fl_method_channel_set_method_call_handler(channel_, nullptr, nullptr, nullptr);
  g_clear_object(&channel_);
  if (delete_handler_ != 0) {
    g_autoptr(GObject) window = G_OBJECT(g_weak_ref_get(&state_->window_));
    if (window != nullptr) g_signal_handler_disconnect(window, delete_handler_);
    delete_handler_ = 0;
  }
  if (state_->close_timer_ != 0) {
    g_source_remove(state_->close_timer_);
    state_->close_timer_ = 0;
  }
  {
    // Under the mutex, so the worker cannot miss the wake-up between its
    // check and its wait.
    std::lock_guard lock(state_->mutex_);
    state_->closing_ = true;
    ++state_->generation_;
    ++state_->protection_generation_;
  }
  state_->wake_.notify_all();
  state_.reset();
}

}  // namespace app_traffic
