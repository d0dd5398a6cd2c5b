#include "flutter_linux/fl_binary_messenger.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fl_private.h"

G_DEFINE_QUARK(fl_binary_messenger_error_quark, fl_binary_messenger_error)

// --- The interface ---------------------------------------------------------

G_DEFINE_INTERFACE(FlBinaryMessenger, fl_binary_messenger, G_TYPE_OBJECT)

static void fl_binary_messenger_default_init(FlBinaryMessengerInterface*) {}

void fl_binary_messenger_set_message_handler_on_channel(FlBinaryMessenger* self,
                                                        const gchar* channel,
                                                        FlBinaryMessengerMessageHandler handler,
                                                        gpointer user_data,
                                                        GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  g_return_if_fail(channel != nullptr);
  FL_BINARY_MESSENGER_GET_IFACE(self)->set_message_handler_on_channel(self, channel, handler,
                                                                      user_data, destroy_notify);
}

gboolean fl_binary_messenger_send_response(FlBinaryMessenger* self,
                                           FlBinaryMessengerResponseHandle* response_handle,
                                           GBytes* response, GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), FALSE);
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER_RESPONSE_HANDLE(response_handle), FALSE);
  return FL_BINARY_MESSENGER_GET_IFACE(self)->send_response(self, response_handle, response, error);
}

void fl_binary_messenger_send_on_channel(FlBinaryMessenger* self, const gchar* channel,
                                         GBytes* message, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  g_return_if_fail(channel != nullptr);
  FL_BINARY_MESSENGER_GET_IFACE(self)->send_on_channel(self, channel, message, cancellable,
                                                       callback, user_data);
}

GBytes* fl_binary_messenger_send_on_channel_finish(FlBinaryMessenger* self, GAsyncResult* result,
                                                   GError** error) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(self), nullptr);
  return FL_BINARY_MESSENGER_GET_IFACE(self)->send_on_channel_finish(self, result, error);
}

void fl_binary_messenger_resize_channel(FlBinaryMessenger* self, const gchar* channel,
                                        int64_t new_size) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  FL_BINARY_MESSENGER_GET_IFACE(self)->resize_channel(self, channel, new_size);
}

void fl_binary_messenger_set_warns_on_channel_overflow(FlBinaryMessenger* self,
                                                       const gchar* channel, bool warns) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(self));
  FL_BINARY_MESSENGER_GET_IFACE(self)->set_warns_on_channel_overflow(self, channel, warns);
}

// --- Response handles ------------------------------------------------------

struct _FlBinaryMessengerResponseHandle {
  GObject parent_instance;
  // The UI's pending send; NULL once answered.
  GTask* task;
};

G_DEFINE_TYPE(FlBinaryMessengerResponseHandle, fl_binary_messenger_response_handle, G_TYPE_OBJECT)

static void fl_binary_messenger_response_handle_finalize(GObject* object) {
  auto* self = FL_BINARY_MESSENGER_RESPONSE_HANDLE(object);
  // A message nobody answered still gets an (empty) answer, so the UI never
  // waits forever.
  if (self->task) {
    g_task_return_pointer(self->task, nullptr, nullptr);
    g_clear_object(&self->task);
  }
  G_OBJECT_CLASS(fl_binary_messenger_response_handle_parent_class)->finalize(object);
}

static void fl_binary_messenger_response_handle_class_init(FlBinaryMessengerResponseHandleClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_binary_messenger_response_handle_finalize;
}

static void fl_binary_messenger_response_handle_init(FlBinaryMessengerResponseHandle*) {}

// --- The engine's messenger ------------------------------------------------

namespace {

struct Handler {
  FlBinaryMessengerMessageHandler function = nullptr;
  gpointer user_data = nullptr;
  GDestroyNotify destroy = nullptr;

  void release() const {
    if (destroy) destroy(user_data);
  }
};

void returnClosed(GTask* task) {
  g_task_return_new_error(task, FL_BINARY_MESSENGER_ERROR, FL_BINARY_MESSENGER_ERROR_CLOSED,
                          "The engine has shut down");
}

}  // namespace

struct _FlBinaryMessengerImpl {
  GObject parent_instance;
  std::map<std::string, Handler>* handlers;
  gboolean shut_down;
};

static void fl_binary_messenger_impl_iface_init(FlBinaryMessengerInterface* iface);

G_DEFINE_TYPE_WITH_CODE(FlBinaryMessengerImpl, fl_binary_messenger_impl, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(fl_binary_messenger_get_type(),
                                              fl_binary_messenger_impl_iface_init))

static void impl_set_message_handler_on_channel(FlBinaryMessenger* messenger, const gchar* channel,
                                                FlBinaryMessengerMessageHandler handler,
                                                gpointer user_data, GDestroyNotify destroy_notify) {
  auto* self = FL_BINARY_MESSENGER_IMPL(messenger);
  Handler incoming{handler, user_data, destroy_notify};
  if (self->shut_down) {
    // Nothing will ever call it: release what the caller handed over.
    if (handler) incoming.release();
    return;
  }
  Handler previous;
  auto it = self->handlers->find(channel);
  if (it != self->handlers->end()) {
    previous = it->second;
    self->handlers->erase(it);
  }
  if (handler) self->handlers->emplace(channel, incoming);
  // Released after the table is consistent, since the notification may
  // install handlers itself.
  previous.release();
}

static gboolean impl_send_response(FlBinaryMessenger* messenger,
                                   FlBinaryMessengerResponseHandle* response_handle,
                                   GBytes* response, GError** error) {
  auto* self = FL_BINARY_MESSENGER_IMPL(messenger);
  if (response_handle->task == nullptr) {
    g_set_error(error, FL_BINARY_MESSENGER_ERROR, FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED,
                "This message was already answered");
    return FALSE;
  }
  g_autoptr(GTask) task = static_cast<GTask*>(g_steal_pointer(&response_handle->task));
  if (self->shut_down) {
    returnClosed(task);
    g_set_error(error, FL_BINARY_MESSENGER_ERROR, FL_BINARY_MESSENGER_ERROR_CLOSED,
                "The engine has shut down");
    return FALSE;
  }
  g_task_return_pointer(task, response ? g_bytes_ref(response) : nullptr,
                        reinterpret_cast<GDestroyNotify>(g_bytes_unref));
  return TRUE;
}

static void impl_send_on_channel(FlBinaryMessenger* messenger, const gchar*, GBytes*,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer user_data) {
  auto* self = FL_BINARY_MESSENGER_IMPL(messenger);
  g_autoptr(GTask) task = g_task_new(self, cancellable, callback, user_data);
  // The UI program listens on no channel, so every message gets the empty
  // answer.
  if (self->shut_down)
    returnClosed(task);
  else
    g_task_return_pointer(task, nullptr, nullptr);
}

static GBytes* impl_send_on_channel_finish(FlBinaryMessenger* messenger, GAsyncResult* result,
                                           GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, messenger), nullptr);
  return static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Messages are handed straight to their handler; there is no buffer to size
// and nothing can overflow.
static void impl_resize_channel(FlBinaryMessenger*, const gchar*, int64_t) {}
static void impl_set_warns_on_channel_overflow(FlBinaryMessenger*, const gchar*, bool) {}

static void impl_shutdown(FlBinaryMessenger* messenger) {
  auto* self = FL_BINARY_MESSENGER_IMPL(messenger);
  if (self->shut_down) return;
  self->shut_down = TRUE;
  std::map<std::string, Handler> handlers;
  handlers.swap(*self->handlers);
  for (const auto& [channel, handler] : handlers) handler.release();
}

static void fl_binary_messenger_impl_iface_init(FlBinaryMessengerInterface* iface) {
  iface->set_message_handler_on_channel = impl_set_message_handler_on_channel;
  iface->send_response = impl_send_response;
  iface->send_on_channel = impl_send_on_channel;
  iface->send_on_channel_finish = impl_send_on_channel_finish;
  iface->resize_channel = impl_resize_channel;
  iface->set_warns_on_channel_overflow = impl_set_warns_on_channel_overflow;
  iface->shutdown = impl_shutdown;
}

static void fl_binary_messenger_impl_dispose(GObject* object) {
  impl_shutdown(FL_BINARY_MESSENGER(object));
  G_OBJECT_CLASS(fl_binary_messenger_impl_parent_class)->dispose(object);
}

static void fl_binary_messenger_impl_finalize(GObject* object) {
  delete FL_BINARY_MESSENGER_IMPL(object)->handlers;
  G_OBJECT_CLASS(fl_binary_messenger_impl_parent_class)->finalize(object);
}

static void fl_binary_messenger_impl_class_init(FlBinaryMessengerImplClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_binary_messenger_impl_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_binary_messenger_impl_finalize;
}

static void fl_binary_messenger_impl_init(FlBinaryMessengerImpl* self) {
  self->handlers = new std::map<std::string, Handler>;
}

FlBinaryMessengerImpl* fl_binary_messenger_impl_new(void) {
  return FL_BINARY_MESSENGER_IMPL(g_object_new(fl_binary_messenger_impl_get_type(), nullptr));
}

void fl_binary_messenger_impl_deliver(FlBinaryMessengerImpl* self, const gchar* channel,
                                      GBytes* message, GTask* task) {
  if (self->shut_down) {
    returnClosed(task);
    g_object_unref(task);
    return;
  }
  auto it = self->handlers->find(channel);
  if (it == self->handlers->end()) {
    g_task_return_pointer(task, nullptr, nullptr);
    g_object_unref(task);
    return;
  }
  Handler handler = it->second;
  g_autoptr(FlBinaryMessengerResponseHandle) response_handle = FL_BINARY_MESSENGER_RESPONSE_HANDLE(
      g_object_new(fl_binary_messenger_response_handle_get_type(), nullptr));
  response_handle->task = task;
  handler.function(FL_BINARY_MESSENGER(self), channel, message, response_handle, handler.user_data);
}
