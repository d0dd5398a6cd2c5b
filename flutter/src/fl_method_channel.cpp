#include "flutter_linux/fl_method_channel.h"

#include "fl_private.h"

struct _FlMethodChannel {
  GObject parent_instance;
  gchar* name;
  FlBinaryMessenger* messenger;
  FlMethodCodec* codec;
  // Whether the messenger still routes the channel's messages here; it stops
  // when the messenger shuts down or another channel takes the name.
  gboolean attached;
  FlMethodChannelMethodCallHandler handler;
  gpointer handler_data;
  GDestroyNotify handler_destroy;
};

G_DEFINE_TYPE(FlMethodChannel, fl_method_channel, G_TYPE_OBJECT)

static void clear_handler(FlMethodChannel* self) {
  GDestroyNotify destroy = self->handler_destroy;
  gpointer data = self->handler_data;
  self->handler = nullptr;
  self->handler_data = nullptr;
  self->handler_destroy = nullptr;
  if (destroy) destroy(data);
}

static void send_empty(FlBinaryMessenger* messenger, FlBinaryMessengerResponseHandle* handle) {
  fl_binary_messenger_send_response(messenger, handle, nullptr, nullptr);
}

static void message_cb(FlBinaryMessenger* messenger, const gchar* name, GBytes* message,
                       FlBinaryMessengerResponseHandle* response_handle, gpointer user_data) {
  g_autoptr(FlMethodChannel) self =
      static_cast<FlMethodChannel*>(g_weak_ref_get(static_cast<GWeakRef*>(user_data)));
  if (!self) {
    send_empty(messenger, response_handle);
    return;
  }
  g_autofree gchar* method = nullptr;
  g_autoptr(FlValue) args = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!fl_method_codec_decode_method_call(self->codec, message, &method, &args, &error)) {
    g_warning("Failed to decode a method call on channel %s: %s", name, error->message);
    send_empty(messenger, response_handle);
    return;
  }
  if (!self->handler) {
    send_empty(messenger, response_handle);
    return;
  }
  g_autoptr(FlMethodCall) call = fl_method_call_new(method, args, self, response_handle);
  self->handler(self, call, self->handler_data);
}

static void channel_detached(gpointer user_data) {
  auto* ref = static_cast<GWeakRef*>(user_data);
  g_autoptr(FlMethodChannel) self = static_cast<FlMethodChannel*>(g_weak_ref_get(ref));
  if (self) {
    self->attached = FALSE;
    clear_handler(self);
  }
  g_weak_ref_clear(ref);
  g_free(ref);
}

static void fl_method_channel_dispose(GObject* object) {
  auto* self = FL_METHOD_CHANNEL(object);
  if (self->attached && self->messenger) {
    self->attached = FALSE;
    fl_binary_messenger_set_message_handler_on_channel(self->messenger, self->name, nullptr,
                                                       nullptr, nullptr);
  }
  clear_handler(self);
  g_clear_object(&self->messenger);
  g_clear_object(&self->codec);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->dispose(object);
}

static void fl_method_channel_finalize(GObject* object) {
  g_free(FL_METHOD_CHANNEL(object)->name);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->finalize(object);
}

static void fl_method_channel_class_init(FlMethodChannelClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_channel_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_method_channel_finalize;
}

static void fl_method_channel_init(FlMethodChannel*) {}

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name,
                                       FlMethodCodec* codec) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  g_return_val_if_fail(FL_IS_METHOD_CODEC(codec), nullptr);
  auto* self = FL_METHOD_CHANNEL(g_object_new(fl_method_channel_get_type(), nullptr));
  self->name = g_strdup(name);
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  self->codec = FL_METHOD_CODEC(g_object_ref(codec));
  self->attached = TRUE;
  auto* ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, self);
  fl_binary_messenger_set_message_handler_on_channel(messenger, name, message_cb, ref,
                                                     channel_detached);
  return self;
}

void fl_method_channel_set_method_call_handler(FlMethodChannel* self,
                                               FlMethodChannelMethodCallHandler handler,
                                               gpointer user_data, GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(self));
  clear_handler(self);
  if (!handler) return;
  if (!self->attached) {
    // The messenger is gone: the handler would never run.
    if (destroy_notify) destroy_notify(user_data);
    return;
  }
  self->handler = handler;
  self->handler_data = user_data;
  self->handler_destroy = destroy_notify;
}

gboolean fl_method_channel_respond(FlMethodChannel* self,
                                   FlBinaryMessengerResponseHandle* response_handle,
                                   FlMethodResponse* response, GError** error) {
  g_autoptr(GBytes) message = fl_method_codec_encode_response(self->codec, response, error);
  if (!message) return FALSE;
  return fl_binary_messenger_send_response(self->messenger, response_handle, message, error);
}

static void invoke_answered(GObject* source, GAsyncResult* result, gpointer user_data) {
  g_autoptr(GTask) task = G_TASK(user_data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) answer =
      fl_binary_messenger_send_on_channel_finish(FL_BINARY_MESSENGER(source), result, &error);
  if (error) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    return;
  }
  if (!answer) answer = g_bytes_new(nullptr, 0);
  auto* self = FL_METHOD_CHANNEL(g_task_get_source_object(task));
  FlMethodResponse* response = fl_method_codec_decode_response(self->codec, answer, &error);
  if (!response) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    return;
  }
  g_task_return_pointer(task, response, g_object_unref);
}

void fl_method_channel_invoke_method(FlMethodChannel* self, const gchar* method, FlValue* args,
                                     GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(self));
  g_return_if_fail(method != nullptr);
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) message = fl_method_codec_encode_method_call(self->codec, method, args, &error);
  if (!message) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    g_object_unref(task);
    return;
  }
  fl_binary_messenger_send_on_channel(self->messenger, self->name, message, cancellable,
                                      invoke_answered, task);
}

FlMethodResponse* fl_method_channel_invoke_method_finish(FlMethodChannel* self,
                                                         GAsyncResult* result, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
  return static_cast<FlMethodResponse*>(g_task_propagate_pointer(G_TASK(result), error));
}
