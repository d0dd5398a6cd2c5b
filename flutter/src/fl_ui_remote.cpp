// The UI's end of the messenger on D-Bus (see fl_ui_remote.h). Each call is
// checked against the caller's Unix user and sandbox, as the bus and /proc
// report them, before its arguments are even parsed; the answer is sent when
// the channel has answered.
#include "flutter_linux/fl_ui_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fl_private.h"

namespace {

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='" FL_UI_REMOTE_INTERFACE "'>"
    "    <method name='InvokeMethod'>"
    "      <arg type='s' name='channel' direction='in'/>"
    "      <arg type='s' name='method' direction='in'/>"
    "      <arg type='s' name='arguments' direction='in'/>"
    "      <arg type='s' name='answer' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";

GDBusInterfaceInfo* interfaceInfo() {
  static GDBusInterfaceInfo* info = [] {
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_assert(node != nullptr);
    return g_dbus_interface_info_ref(node->interfaces[0]);
  }();
  return info;
}

// What a registration holds: the engine, weakly, so that being reachable on
// the bus does not keep it alive. Counted, because newer GLib releases the
// data of a failed registration and older GLib does not: either way it is
// never freed twice (with an older GLib a failed registration leaves this
// small record behind).
struct Call;

struct Registration {
  GWeakRef engine;
  std::atomic<int> references{1};
  // The channels served; empty serves every channel.
  std::vector<std::string> channels;
  // Exported before any engine exists: calls wait for the first engine of
  // the process (main thread only).
  bool awaitsEngine = false;
  std::vector<Call*> waiting;
};

void releaseRegistration(gpointer data) {
  auto* registration = static_cast<Registration*>(data);
  if (registration->references.fetch_sub(1) != 1) return;
  g_weak_ref_clear(&registration->engine);
  delete registration;
}

Registration* retainRegistration(Registration* registration) {
  registration->references.fetch_add(1);
  return registration;
}

// The registration exported for the process's next engine, if any.
Registration* exported = nullptr;

// One InvokeMethod in flight. The invocation is answered exactly once, by
// whichever step ends the call.
struct Call {
  GDBusMethodInvocation* invocation = nullptr;
  Registration* registration = nullptr;  // a reference
  FlEngine* engine = nullptr;
  gchar* channel = nullptr;
  gchar* method = nullptr;
  gchar* arguments = nullptr;
};

void freeCall(Call* call) {
  g_clear_object(&call->engine);
  if (call->registration) releaseRegistration(call->registration);
  g_free(call->channel);
  g_free(call->method);
  g_free(call->arguments);
  delete call;
}

void fail(Call* call, const char* name, const char* message) {
  g_dbus_method_invocation_return_dbus_error(call->invocation, name, message);
  freeCall(call);
}

FlValue* describeResponse(FlMethodResponse* response) {
  FlValue* answer = fl_value_new_map();
  if (FL_IS_METHOD_SUCCESS_RESPONSE(response)) {
    FlValue* result = fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response));
    fl_value_set_string(answer, "result", result);
  } else if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    auto* error_response = FL_METHOD_ERROR_RESPONSE(response);
    FlValue* error = fl_value_new_map();
    fl_value_set_string_take(error, "code",
                             fl_value_new_string(fl_method_error_response_get_code(error_response)));
    const gchar* message = fl_method_error_response_get_message(error_response);
    fl_value_set_string_take(error, "message",
                             message ? fl_value_new_string(message) : fl_value_new_null());
    FlValue* details = fl_method_error_response_get_details(error_response);
    fl_value_set_string_take(error, "details", details ? fl_value_ref(details) : fl_value_new_null());
    fl_value_set_string_take(answer, "error", error);
  } else {
    fl_value_set_string_take(answer, "not_implemented", fl_value_new_bool(true));
  }
  return answer;
}

void channelAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(FlMethodResponse) response =
      fl_ui_invoke_method_finish(FL_ENGINE(source), result, &error);
  if (!response) {
    fail(call, kFailed, error->message);
    return;
  }
  g_autoptr(FlValue) answer = describeResponse(response);
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  g_autofree gchar* text = fl_json_message_codec_encode(codec, answer, &error);
  if (!text) {
    g_autofree gchar* message = g_strdup_printf("The answer has no JSON form: %s", error->message);
    fail(call, kFailed, message);
    return;
  }
  g_dbus_method_invocation_return_value(call->invocation, g_variant_new("(s)", text));
  freeCall(call);
}

// Hands a call whose caller and arguments passed to the engine's channel.
void dispatch(Call* call, FlValue* arguments) {
  call->engine = static_cast<FlEngine*>(g_weak_ref_get(&call->registration->engine));
  if (!call->engine) {
    fail(call, kFailed, "The engine has shut down");
    return;
  }
  fl_ui_invoke_method(call->engine, call->channel, call->method, arguments, nullptr,
                      channelAnswered, call);
}

bool served(const Registration* registration, const gchar* channel) {
  if (registration->channels.empty()) return true;
  for (const std::string& name : registration->channels)
    if (name == channel) return true;
  return false;
}

// Runs once the caller is known to be this process's own user, outside any
// sandbox.
void invoke(Call* call) {
  if (!served(call->registration, call->channel)) {
    g_dbus_method_invocation_return_value(call->invocation, g_variant_new("(s)", "{\"not_implemented\":true}"));
    freeCall(call);
    return;
  }
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  g_autoptr(GError) error = nullptr;
  g_autoptr(FlValue) arguments = fl_json_message_codec_decode(codec, call->arguments, &error);
  if (!arguments) {
    g_autofree gchar* message = g_strdup_printf("arguments: %s", error->message);
    fail(call, kInvalidArgs, message);
    return;
  }
  if (call->registration->awaitsEngine) {
    // The host is still starting; its engine will take the call.
    call->registration->waiting.push_back(call);
    return;
  }
  dispatch(call, arguments);
}

// Whether `pid` runs inside an application sandbox: Flatpak puts
// /.flatpak-info into every sandbox's root (also into the bus proxy's), Snap
// confines its applications under AppArmor labels starting with "snap.".
// `label` is the security label the bus reported, if any. A process that
// cannot be examined counts as sandboxed.
bool sandboxed(guint32 pid, const std::string& label) {
  if (pid == 0) return true;
  std::string own = label;
  g_autofree gchar* dir = g_strdup_printf("/proc/%u", pid);
  int procFd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return true;
  if (own.empty()) {
    // Read, never opened as anything but a /proc file of that process.
    int attr = ::openat(procFd, "attr/current", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (attr >= 0) {
      char buffer[256];
      ssize_t n = ::read(attr, buffer, sizeof buffer);
      if (n > 0) own.assign(buffer, static_cast<size_t>(n));
      ::close(attr);
    }
  }
  // Only looked at, never opened: the sandbox controls what lies there.
  struct stat st {};
  const int found = ::fstatat(procFd, "root/.flatpak-info", &st, AT_SYMLINK_NOFOLLOW);
  const int error = errno;
  ::close(procFd);
  if (own.rfind("snap.", 0) == 0) return true;
  if (found == 0) return true;
  return error != ENOENT;
}

void admit(Call* call, bool identified, guint32 uid, guint32 pid, const std::string& label) {
  if (!identified || uid != static_cast<guint32>(getuid())) {
    fail(call, kAccessDenied, "Only the user running this program may call its UI");
    return;
  }
  if (sandboxed(pid, label)) {
    fail(call, kAccessDenied, "Sandboxed applications may not call this program's UI");
    return;
  }
  invoke(call);
}

void callerIdentified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  guint32 uid = 0, pid = 0;
  bool hasUid = false;
  std::string label;
  if (reply) {
    g_autoptr(GVariant) credentials = g_variant_get_child_value(reply, 0);
    hasUid = g_variant_lookup(credentials, "UnixUserID", "u", &uid);
    g_variant_lookup(credentials, "ProcessID", "u", &pid);
    g_autoptr(GVariant) bytes = g_variant_lookup_value(credentials, "LinuxSecurityLabel", G_VARIANT_TYPE_BYTESTRING);
    if (bytes) {
      gsize length = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
      label.assign(data, strnlen(data, length));
    }
  }
  admit(call, hasUid, uid, pid, label);
}

gboolean dispatchWaiting(gpointer data) {
  auto* registration = static_cast<Registration*>(data);
  std::vector<Call*> waiting;
  waiting.swap(registration->waiting);
  g_autoptr(FlJsonMessageCodec) codec = fl_json_message_codec_new();
  for (Call* call : waiting) {
    g_autoptr(FlValue) arguments = fl_json_message_codec_decode(codec, call->arguments, nullptr);
    dispatch(call, arguments);
  }
  return G_SOURCE_REMOVE;
}

void handleMethodCall(GDBusConnection* connection, const gchar* sender, const gchar*,
                      const gchar*, const gchar* method_name, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* registration = static_cast<Registration*>(user_data);
  auto* call = new Call;
  call->invocation = invocation;
  call->registration = retainRegistration(registration);
  if (g_strcmp0(method_name, "InvokeMethod") != 0) {
    fail(call, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    return;
  }
  g_variant_get(parameters, "(sss)", &call->channel, &call->method, &call->arguments);

  if (sender == nullptr) {
    // A peer-to-peer connection has no bus to ask: its peer is the caller.
    GCredentials* credentials = g_dbus_connection_get_peer_credentials(connection);
    uid_t uid = credentials ? g_credentials_get_unix_user(credentials, nullptr) : static_cast<uid_t>(-1);
    pid_t pid = credentials ? g_credentials_get_unix_pid(credentials, nullptr) : -1;
    admit(call, uid != static_cast<uid_t>(-1), uid, pid > 0 ? static_cast<guint32>(pid) : 0, "");
    return;
  }
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionCredentials",
                         g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, callerIdentified, call);
}

const GDBusInterfaceVTable kVTable = {handleMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

guint fl_ui_remote_register(FlEngine* engine, GDBusConnection* connection, GError** error) {
  g_return_val_if_fail(FL_IS_ENGINE(engine), 0);
  g_return_val_if_fail(G_IS_DBUS_CONNECTION(connection), 0);
  auto* registration = new Registration;
  g_weak_ref_init(&registration->engine, engine);
  registration->references.fetch_add(1);  // the connection's share
  guint id = g_dbus_connection_register_object(connection, FL_UI_REMOTE_OBJECT_PATH,
                                               interfaceInfo(), &kVTable, registration,
                                               releaseRegistration, error);
  releaseRegistration(registration);
  return id;
}

guint fl_ui_remote_export(GDBusConnection* connection, const gchar* const* channels, GError** error) {
  g_return_val_if_fail(G_IS_DBUS_CONNECTION(connection), 0);
  g_return_val_if_fail(exported == nullptr, 0);
  auto* registration = new Registration;
  g_weak_ref_init(&registration->engine, nullptr);
  for (const gchar* const* channel = channels; channel && *channel; ++channel)
    registration->channels.emplace_back(*channel);
  registration->awaitsEngine = true;
  registration->references.fetch_add(1);  // the connection's share
  guint id = g_dbus_connection_register_object(connection, FL_UI_REMOTE_OBJECT_PATH,
                                               interfaceInfo(), &kVTable, registration,
                                               releaseRegistration, error);
  if (id == 0) {
    releaseRegistration(registration);
    return 0;
  }
  exported = registration;  // keeps the creation's share
  return id;
}

void fl_ui_remote_unexport(GDBusConnection* connection, guint id) {
  g_return_if_fail(G_IS_DBUS_CONNECTION(connection));
  g_dbus_connection_unregister_object(connection, id);
  if (!exported) return;
  Registration* registration = exported;
  exported = nullptr;
  registration->awaitsEngine = false;
  std::vector<Call*> waiting;
  waiting.swap(registration->waiting);
  for (Call* call : waiting) fail(call, kFailed, "The engine has shut down");
  releaseRegistration(registration);
}

gboolean fl_ui_remote_attach(FlEngine* engine) {
  if (!exported || !exported->awaitsEngine) return FALSE;
  g_weak_ref_set(&exported->engine, engine);
  exported->awaitsEngine = false;
  // Once the host has set up the engine's channels, which it does right
  // after creating the engine.
  g_idle_add_full(G_PRIORITY_DEFAULT, dispatchWaiting, retainRegistration(exported), releaseRegistration);
  return TRUE;
}
