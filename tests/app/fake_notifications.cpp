// vpn-orvane-fake-notifications: a stand-in desktop notification service on the session bus. It
// owns org.freedesktop.Notifications, where GLib sends an application's notifications when no
// portal and no org.gtk.Notifications is there, and prints one line per event:
//
//   ready                                         the name is owned
//   notify ID replaces OLD: APP | TITLE | BODY    a notification, as received
//
// It ends on SIGTERM or SIGINT, or when it loses the name.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Introspection data for the notification interface; only Notify, GetCapabilities and
// GetServerInformation return data.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" type="u" name="id"/>
    </method>
    <method name="GetCapabilities">
      <arg direction="out" type="as" name="capabilities"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/>
      <arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/>
      <arg direction="out" type="s" name="spec_version"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>
)xml";

// Flushes each line so that a test reading the pipe sees it at once.
void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Notification ids start at 1 and grow by one per Notify; they are never reused.
guint32 last_id = 0;

// Every method call on the object lands here and is dispatched by method name.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // "&s" borrows strings from `parameters` without copying. The null pointers skip the icon,
    // actions, hints and timeout.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    const guint32 id = ++last_id;
    // The "replaces" number is printed as received, even though ids are always fresh.
    print_line("notify " + std::to_string(id) + " replaces " + std::to_string(replaces) + ": " + app + " | " + summary +
               " | " + body);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    // Only the "body" capability is advertised.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    // CloseNotification and any other method get an empty reply, and no signal is emitted.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // Only method calls are handled; the interface has no properties.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};

  // Lives on main's stack until the loop ends, which outlasts every callback that uses it.
  struct Owner {
    GMainLoop* loop;
    GDBusNodeInfo* node;
  } owner{loop, node};
  // With DO_NOT_QUEUE, a name already owned fails at once, and the lost-name callback ends the
  // loop. The object is registered when the bus connects, before "ready" is printed on getting the
  // name.
  const guint name = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* owner = static_cast<Owner*>(data);
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", owner->node->interfaces[0], &vtable,
                                          nullptr, nullptr, nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer) { print_line("ready"); },
      +[](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<Owner*>(data)->loop); },
      &owner, nullptr);
  // Either signal ends the loop; each handler removes itself after firing.
  for (const int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, loop);
  }
  g_main_loop_run(loop);
  // Gives up the name before freeing the interface data the object uses.
  g_bus_unown_name(name);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  return 0;
}
