// Test fixture: owns a name on the session bus without serving anything on
// it, then waits to be killed. Prints "owned" once the name is its own.
#include <unistd.h>

#include <cstdio>

#include <gio/gio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "bus: %s\n", error->message);
    return 1;
  }
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", argv[1], kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (result != kPrimaryOwner) {
    std::fprintf(stderr, "could not own %s\n", argv[1]);
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  for (;;) pause();
}
