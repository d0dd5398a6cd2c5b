#include "flutter_linux/fl_ui_messenger.h"

#include "fl_private.h"

namespace {

struct Delivery {
  GTask* task;
  gchar* channel;
  GBytes* message;
};

void freeDelivery(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  g_clear_object(&delivery->task);
  g_free(delivery->channel);
  if (delivery->message) g_bytes_unref(delivery->message);
  g_free(delivery);
}

gboolean deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  auto* engine = FL_ENGINE(g_task_get_source_object(delivery->task));
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
  GTask* task = static_cast<GTask*>(g_steal_pointer(&delivery->task));
  if (messenger == nullptr) {
    g_task_return_new_error(task, FL_BINARY_MESSENGER_ERROR, FL_BINARY_MESSENGER_ERROR_CLOSED,
                            "The engine has shut down");
    g_object_unref(task);
    return G_SOURCE_REMOVE;
  }
  fl_binary_messenger_impl_deliver(FL_BINARY_MESSENGER_IMPL(messenger), delivery->channel,
                                   delivery->message, task);
  return G_SOURCE_REMOVE;
}


void invocationAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GTask) task = G_TASK(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) answer = fl_ui_send_message_finish(FL_ENGINE(source), result, &error);
  if (error) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    return;
  }
  if (answer == nullptr) answer = g_bytes_new(nullptr, 0);
  auto* codec = FL_METHOD_CODEC(g_task_get_task_data(task));
  FlMethodResponse* response = fl_method_codec_decode_response(codec, answer, &error);
  if (!response) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    return;
  }
  g_task_return_pointer(task, response, g_object_unref);
}

}  // namespace

void fl_ui_send_message(FlEngine* engine, const gchar* channel, GBytes* message,
                        GCancellable* cancellable, GAsyncReadyCallback callback,
                        gpointer user_data) {
  g_return_if_fail(FL_IS_ENGINE(engine));
  g_return_if_fail(channel != nullptr);
  auto* delivery = g_new0(Delivery, 1);
  delivery->task = g_task_new(engine, cancellable, callback, user_data);
  delivery->channel = g_strdup(channel);
  delivery->message = message ? g_bytes_ref(message) : g_bytes_new(nullptr, 0);
  // Delivered from the main loop, as messages from the UI thread are.
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, freeDelivery);
}

GBytes* fl_ui_send_message_finish(FlEngine* engine, GAsyncResult* result, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, engine), nullptr);
  return static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), error));
}

void fl_ui_invoke_method(FlEngine* engine, const gchar* channel, const gchar* method,
                         FlValue* args, GCancellable* cancellable, GAsyncReadyCallback callback,
                         gpointer user_data) {
  g_return_if_fail(FL_IS_ENGINE(engine));
  g_return_if_fail(channel != nullptr && method != nullptr);
  GTask* task = g_task_new(engine, cancellable, callback, user_data);
  FlMethodCodec* codec = FL_METHOD_CODEC(fl_standard_method_codec_new());
  g_task_set_task_data(task, codec, g_object_unref);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) message = fl_method_codec_encode_method_call(codec, method, args, &error);
  if (!message) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    g_object_unref(task);
    return;
  }
  fl_ui_send_message(engine, channel, message, cancellable, invocationAnswered, task);
}

FlMethodResponse* fl_ui_invoke_method_finish(FlEngine* engine, GAsyncResult* result,
                                             GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, engine), nullptr);
  return static_cast<FlMethodResponse*>(g_task_propagate_pointer(G_TASK(result), error));
}
