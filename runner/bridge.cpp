#include "runner/bridge.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "runner/bridge_methods.h"
#include "runner/bridge_values.h"
#include "runner/bridge_worker.h"
#include "runner/privileged.h"

namespace app_traffic {
namespace {

constexpr char kChannel[] = "velnor/app-traffic";
constexpr guint kCloseTimerMs = 19'000;
constexpr std::size_t kMaxProtectionBytes = 1'048'576;
constexpr char kCloseRefused[] = "应用分流尚未确认停止，已取消退出。请完成或取消管理员授权后重试。";

}  // namespace

// The main thread's part. Every member is read and written on the GTK main
// thread only.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(FlBinaryMessenger* messenger, GtkWindow* window);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the worker; completions reach this part until it is closed.
  void Start();
  // Lets go of the channel, the window and the worker: the worker drains
  // its queue and ends, and no call is answered any more. Also run by the
  // destructor; later calls do nothing.
  void Close();

  const std::shared_ptr<Link>& link() const { return link_; }
  bool close_pending() const { return close_pending_; }

 private:
  static void OnMethodCall(FlMethodChannel*, FlMethodCall* call, gpointer data);
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean OnCloseTimer(gpointer data);

  void Call(FlMethodCall* call);
  // The node-protection checks of an update; true when it was answered at
  // once (capture released and nothing activating: the text is only stored).
  Outcome<bool> OfferProtection(FlMethodCall* call, const std::string& payload);
  void Finish(Completion completion);
  // The "delete-event" answer: true keeps the window.
  bool CanClose();
  void ShowCloseRefused();

  // Main thread only, every one of them.
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();
  bool closed_ = false;
  FlMethodChannel* channel_ = nullptr;
  GWeakRef window_;
  gulong delete_handler_ = 0;
  // Capture may be active: assumed until the first status says otherwise,
  // then what the latest completion learned, and set by a start.
  bool active_ = true;
  // A start or stop is under way (from its call until its completion).
  bool busy_ = false;
  // The close gate: a close waits for its stop (pending), and the window's
  // next close goes through once that stop confirmed the release (allowed,
  // for that close epoch only).
  bool close_pending_ = false;
  bool close_allowed_ = false;
  std::uint64_t close_epoch_ = 0;
  std::uint64_t allowed_epoch_ = 0;
  guint close_timer_ = 0;
};

Channel::Channel(FlBinaryMessenger* messenger, GtkWindow* window) {
  g_weak_ref_init(&window_, window);
  {
    g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
    channel_ = fl_method_channel_new(messenger, kChannel, FL_METHOD_CODEC(codec));
  }
  fl_method_channel_set_method_call_handler(channel_, OnMethodCall, this, nullptr);
  // Connected before the shell's own handler, so a refused close stops there.
  if (window != nullptr) delete_handler_ = g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
}

Channel::~Channel() {
  Close();
  g_weak_ref_clear(&window_);
}

void Channel::Close() {
  if (closed_) return;
  closed_ = true;
  fl_method_channel_set_method_call_handler(channel_, nullptr, nullptr, nullptr);
  g_clear_object(&channel_);
  if (delete_handler_ != 0) {
    g_autoptr(GObject) window = G_OBJECT(g_weak_ref_get(&window_));
    if (window != nullptr) g_signal_handler_disconnect(window, delete_handler_);
    delete_handler_ = 0;
  }
  if (close_timer_ != 0) {
    g_source_remove(close_timer_);
    close_timer_ = 0;
  }
  link_->Close();
}

void Channel::Start() {
  // A completion posted after this part is gone is dropped unanswered.
  std::weak_ptr<Channel> self = weak_from_this();
  auto worker = std::make_unique<Worker>(link_, [self](Completion completion) {
    auto moved = std::make_shared<Completion>(std::move(completion));
    Main([self, moved] {
      if (auto channel = self.lock()) channel->Finish(std::move(*moved));
    });
  });
  // The first status only updates what is known about capture.
  link_->Submit(RowOf(Method::kStatus), Request(RowOf(Method::kStatus), "", nullptr, {}, 0));
  std::thread([worker = std::move(worker)] { worker->Run(); }).detach();
}

void Channel::OnMethodCall(FlMethodChannel*, FlMethodCall* call, gpointer data) {
  static_cast<Channel*>(data)->Call(call);
}

gboolean Channel::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  return static_cast<Channel*>(data)->CanClose() ? TRUE : FALSE;
}

void Channel::Call(FlMethodCall* call) {
  const MethodRow* method = FindMethod(fl_method_call_get_name(call));
  if (method == nullptr) {
    fl_method_call_respond_not_implemented(call, nullptr);
    return;
  }
  std::string payload;
  if (method->argument != nullptr) {
    auto argument = Argument(fl_method_call_get_args(call), method->argument);
    if (!argument) {
      fl_method_call_respond_error(call, "app_traffic", argument.error().text().c_str(), nullptr, nullptr);
      return;
    }
    payload = std::move(*argument);
  }
  if (method->method == Method::kUpdateNodeProtection) {
    auto answered = OfferProtection(call, payload);
    if (!answered) {
      Wipe(payload);
      fl_method_call_respond_error(call, "app_traffic", answered.error().text().c_str(), nullptr, nullptr);
      return;
    }
    if (*answered) return;
  }

  if (method->new_close_epoch) ++close_epoch_;
  if (method->starts_capture) {
    active_ = true;
    busy_ = true;
  }
  link_->Submit(*method, Request(*method, std::move(payload), call, {}, 0));
}

Outcome<bool> Channel::OfferProtection(FlMethodCall* call, const std::string& payload) {
  auto update = Decode(payload);
  if (!update) return update.error();
  if (payload.size() > kMaxProtectionBytes) return Failed("节点保护信息无效");
  FlValue* runtime_id = fl_value_lookup_string(update->get(), "runtime_id");
  std::int64_t sequence = 0;
  if (runtime_id == nullptr || fl_value_get_type(runtime_id) != FL_VALUE_TYPE_STRING ||
      std::strlen(fl_value_get_string(runtime_id)) != 32 || Text(update->get(), "revision").empty() ||
      !Integer(update->get(), "sequence", sequence) || sequence <= 0 ||
      fl_value_lookup_string(update->get(), "nodes") == nullptr)
    return Failed("节点保护信息无效");

  auto stored = link_->OfferProtection(payload, update->get(), sequence);
  if (stored && *stored) {
    Value inactive = Inactive();
    fl_method_call_respond_success(call, inactive.get(), nullptr);
  }
  return stored;
}

void Channel::Finish(Completion completion) {
  // After Close the request goes unanswered; dropping it releases the call.
  if (closed_) return;
  Request& request = completion.request;
  const Outcome<Value>& result = completion.result;
  if (request.call != nullptr) {
    if (!result)
      fl_method_call_respond_error(request.call, "app_traffic", result.error().text().c_str(), nullptr, nullptr);
    else
      fl_method_call_respond_success(request.call, completion.result->get(), nullptr);
    g_clear_object(&request.call);
  }
  if (completion.active) active_ = *completion.active;
  if (request.method->settles_capture && !link_->Cancelled(request.ticket)) busy_ = false;
  if (request.close_epoch != 0 && close_pending_ && request.close_epoch == close_epoch_) {
    if (close_timer_ != 0) {
      g_source_remove(close_timer_);
      close_timer_ = 0;
    }
    close_pending_ = false;
    g_autoptr(GtkWindow) window = GTK_WINDOW(g_weak_ref_get(&window_));
    if (window != nullptr) {
      if (!result || !*completion.result || ActiveOf(completion.result->get())) {
        ShowCloseRefused();
      } else {
        close_allowed_ = true;
        allowed_epoch_ = request.close_epoch;
        gtk_window_close(window);
      }
    }
  }
}

bool Channel::CanClose() {
  if (!active_ && !busy_) return false;
  if (close_allowed_ && allowed_epoch_ == close_epoch_) return false;
  if (close_pending_) return true;
  close_pending_ = true;
  close_allowed_ = false;
  const MethodRow& stop = RowOf(Method::kStop);
  const std::uint64_t epoch = ++close_epoch_;
  link_->Submit(stop, Request(stop, "", nullptr, {}, epoch));
  close_timer_ = g_timeout_add(kCloseTimerMs, OnCloseTimer, this);
  return true;
}

gboolean Channel::OnCloseTimer(gpointer data) {
  auto* self = static_cast<Channel*>(data);
  self->close_timer_ = 0;
  if (self->close_pending_) {
    self->close_pending_ = false;
    ++self->close_epoch_;  // the outstanding stop can no longer close the window
    self->ShowCloseRefused();
  }
  return G_SOURCE_REMOVE;
}

void Channel::ShowCloseRefused() {
  g_autoptr(GtkWindow) window = GTK_WINDOW(g_weak_ref_get(&window_));
  if (window == nullptr) return;
  GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", kCloseRefused);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// --- Bridge --------------------------------------------------------------------

Bridge::Bridge(FlBinaryMessenger* messenger, GtkWindow* window)
    : channel_(std::make_shared<Channel>(messenger, window)) {
  channel_->Start();
}

// A completion running on the main thread may still hold the channel part
// for a moment; the worker and the channel are let go here all the same.
Bridge::~Bridge() { channel_->Close(); }

std::shared_ptr<Link> Bridge::link() const { return channel_->link(); }

bool Bridge::close_pending() const { return channel_->close_pending(); }

}  // namespace app_traffic
