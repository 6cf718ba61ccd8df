// One instance of the program on the desktop: the first process owns the application's identifier as a
// name on the session bus and answers "Raise" by bringing its main window forward; a later start finds the
// name taken, asks the owner to raise its window, and ends. Without a session bus every start runs.

#include "shell/gtk/gtk_platform.h"

namespace korvanta::shell::gtk {
namespace {

constexpr const char* kInterface = "org.korvanta.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='org.korvanta.Instance'><method name='Raise'/></interface></node>";
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// "/com/example/app" for "com.example.app"; characters a path may not hold become "_".
std::string object_path(const std::string& identifier) {
  std::string path = "/";
  for (char c : identifier) path += (c == '.') ? '/' : (g_ascii_isalnum(c) ? c : '_');
  return path;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Raise") == 0) static_cast<GtkPlatform*>(data)->raise_main_window();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

}  // namespace

void GtkPlatform::raise_main_window() {
  WindowEntry* main = main_window();
  if (main) gtk_window_present(GTK_WINDOW(main->window));
}

bool GtkPlatform::claim_single_instance(const std::string& identifier) {
  if (!g_dbus_is_name(identifier.c_str()) || g_dbus_is_unique_name(identifier.c_str())) return true;
  const std::string path = object_path(identifier);
  GError* error = nullptr;
  std::lock_guard lock(instance_mutex_);
  if (!instance_bus_) {
    instance_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!instance_bus_) {
      g_clear_error(&error);
      return true;  // no session: nothing to share the website data with either
    }
    // The object that answers "Raise" exists before the name is asked for.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_dbus_connection_register_object(instance_bus_, path.c_str(), node->interfaces[0], &kVTable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      instance_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", identifier.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return true;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome == kPrimaryOwner || outcome == kAlreadyOwner) {
    instance_name_ = identifier;
    return true;
  }
  // Another process is the instance: bring its window forward, and leave.
  GVariant* raised = g_dbus_connection_call_sync(instance_bus_, identifier.c_str(), path.c_str(), kInterface,
                                                 "Raise", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                 &error);
  if (raised) g_variant_unref(raised);
  g_clear_error(&error);
  return false;
}

std::optional<int> GtkPlatform::single_instance_owner(const std::string& identifier) {
  std::lock_guard lock(instance_mutex_);
  if (!instance_bus_ || !g_dbus_is_name(identifier.c_str())) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      instance_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;  // nobody holds it
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<int>(pid);
}

void GtkPlatform::release_single_instance() {
  std::lock_guard lock(instance_mutex_);
  if (!instance_bus_ || instance_name_.empty()) return;
  GVariant* reply = g_dbus_connection_call_sync(
      instance_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", instance_name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (reply) g_variant_unref(reply);
  instance_name_.clear();
}

}  // namespace korvanta::shell::gtk
