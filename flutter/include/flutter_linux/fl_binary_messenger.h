// The binary channel between the platform side and the UI. Handlers receive
// each message on the GTK main thread together with a response handle that
// must be answered once.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <stdbool.h>
#include <stdint.h>

G_BEGIN_DECLS

#define FL_BINARY_MESSENGER_ERROR fl_binary_messenger_error_quark()

typedef enum {
  FL_BINARY_MESSENGER_ERROR_ALREADY_RESPONDED,
  FL_BINARY_MESSENGER_ERROR_CLOSED,
} FlBinaryMessengerError;

GQuark fl_binary_messenger_error_quark(void) G_GNUC_CONST;

G_DECLARE_FINAL_TYPE(FlBinaryMessengerResponseHandle, fl_binary_messenger_response_handle, FL,
                     BINARY_MESSENGER_RESPONSE_HANDLE, GObject)

G_DECLARE_INTERFACE(FlBinaryMessenger, fl_binary_messenger, FL, BINARY_MESSENGER, GObject)

typedef void (*FlBinaryMessengerMessageHandler)(FlBinaryMessenger* messenger, const gchar* channel,
                                                GBytes* message,
                                                FlBinaryMessengerResponseHandle* response_handle,
                                                gpointer user_data);

struct _FlBinaryMessengerInterface {
  GTypeInterface g_iface;

  void (*set_message_handler_on_channel)(FlBinaryMessenger* messenger, const gchar* channel,
                                         FlBinaryMessengerMessageHandler handler, gpointer user_data,
                                         GDestroyNotify destroy_notify);
  gboolean (*send_response)(FlBinaryMessenger* messenger,
                            FlBinaryMessengerResponseHandle* response_handle, GBytes* response,
                            GError** error);
  void (*send_on_channel)(FlBinaryMessenger* messenger, const gchar* channel, GBytes* message,
                          GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data);
  GBytes* (*send_on_channel_finish)(FlBinaryMessenger* messenger, GAsyncResult* result,
                                    GError** error);
  void (*resize_channel)(FlBinaryMessenger* messenger, const gchar* channel, int64_t new_size);
  void (*set_warns_on_channel_overflow)(FlBinaryMessenger* messenger, const gchar* channel,
                                        bool warns);
  // Ends the messenger: every handler is dropped (its destroy notification
  // runs), later handlers are refused and later sends fail. Reached only
  // through the interface; the host calls it while tearing its window down.
  void (*shutdown)(FlBinaryMessenger* messenger);
};

// Installs `handler` for messages from the UI on `channel`, replacing (and
// destroying) any earlier one; a NULL handler removes it.
void fl_binary_messenger_set_message_handler_on_channel(FlBinaryMessenger* messenger,
                                                        const gchar* channel,
                                                        FlBinaryMessengerMessageHandler handler,
                                                        gpointer user_data,
                                                        GDestroyNotify destroy_notify);

// Answers one message; `response` may be NULL for an empty answer.
gboolean fl_binary_messenger_send_response(FlBinaryMessenger* messenger,
                                           FlBinaryMessengerResponseHandle* response_handle,
                                           GBytes* response, GError** error);

// Sends a message to the UI. The answer is NULL when nothing on the UI side
// listens on the channel.
void fl_binary_messenger_send_on_channel(FlBinaryMessenger* messenger, const gchar* channel,
                                         GBytes* message, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data);
GBytes* fl_binary_messenger_send_on_channel_finish(FlBinaryMessenger* messenger,
                                                   GAsyncResult* result, GError** error);

void fl_binary_messenger_resize_channel(FlBinaryMessenger* messenger, const gchar* channel,
                                        int64_t new_size);
void fl_binary_messenger_set_warns_on_channel_overflow(FlBinaryMessenger* messenger,
                                                       const gchar* channel, bool warns);

G_END_DECLS
