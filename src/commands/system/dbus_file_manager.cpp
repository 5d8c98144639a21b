/*
 * Asks the session bus whether a file manager is running and has it open folders. Each method gets
 * its own connection from session_bus(), makes one blocking call limited to 5 seconds, and
 * releases connection, reply and error through owning pointers. available() turns every failure
 * into false, while show_folders() hands back the error text.
 */
#include "commands/system/dbus_file_manager.hpp"

#include <gio/gio.h>

#include <memory>

namespace farlin_remote_lib::commands {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr int kTimeoutMs = 5000;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Bus = std::unique_ptr<GDBusConnection, Unref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Reply = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::expected<Bus, std::string> session_bus() {
  GError* raw = nullptr;
  // A private connection: the shared one would outlive us in GLib's cache.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!address) return std::unexpected(std::string(error ? error->message : "brak magistrali sesji"));
  // GLib expects the error slot to be null on entry, and the earlier error now belongs to `error`.
  raw = nullptr;
  // The message-bus flag makes GLib send the Hello that a bus demands before other calls; a
  // connection made from an address does not do so by default.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  error.reset(raw);
  if (!bus) return std::unexpected(std::string(error ? error->message : "brak magistrali sesji"));
  return Bus(bus);
}

}  // namespace

bool DbusFileManager::available() {
  auto bus = session_bus();
  if (!bus) return false;
  GError* raw = nullptr;
  // NameHasOwner only asks and starts nothing, so a file manager that is installed but not running
  // counts as unavailable.
  Reply reply(g_dbus_connection_call_sync(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return false;
  // Has to be a gboolean, which is an int: g_variant_get writes that many bytes for "b", more than
  // a C++ bool holds.
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

std::expected<void, std::string> DbusFileManager::show_folders(const std::vector<std::string>& uris) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GError* raw = nullptr;
  // g_variant_new consumes the builder, and the call takes over the floating tuple, so neither is
  // released here.
  Reply reply(g_dbus_connection_call_sync(bus->get(), kName, "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1", "ShowFolders",
                                          g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                          kTimeoutMs, nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return std::unexpected(std::string(error ? error->message : "ShowFolders: brak odpowiedzi"));
  return {};
}

}  // namespace farlin_remote_lib::commands
