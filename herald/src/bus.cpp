#include "bus.hpp"

#include "config.h"
#include "markup.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace herald::bus {

namespace {

constexpr const char* bus_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg type="as" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u"/>
      <arg type="u"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u"/>
      <arg type="s"/>
    </signal>
  </interface>
</node>)";

// The desktop entry hint when it is a string of any of the string types.
std::optional<std::string> desktop_entry(GVariant* hints) {
    tamsel::Variant value =
        tamsel::Variant::adopt(g_variant_lookup_value(hints, "desktop-entry", nullptr));
    if (!value) return std::nullopt;
    GVariant* v = value.get();
    if (!g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) &&
        !g_variant_is_of_type(v, G_VARIANT_TYPE_SIGNATURE))
        return std::nullopt;
    return std::string(g_variant_get_string(v, nullptr));
}

// Emits a signal of the interface once the bus is there. Takes `args`.
void emit(Bus& bus, const char* signal, GVariant* args) {
    tamsel::Variant owned = tamsel::Variant::adopt(args);
    if (!bus.connection) return;
    g_dbus_connection_emit_signal(bus.connection.get(), nullptr, object_path, interface_name,
                                  signal, owned.get(), nullptr);
}

// Notify: the id, or nothing when the parameters are not Notify's.
std::optional<std::uint32_t> notify(Core& core, GVariant* params) {
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(susssasa{sv}i)")))
        return std::nullopt;
    const gchar *app_name, *app_icon, *summary, *body;
    guint32 replaces_id;
    GVariant *actions, *hints;
    gint32 expire_timeout;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                  &body, &actions, &hints, &expire_timeout);
    tamsel::Variant owned_actions = tamsel::Variant::adopt(actions);
    tamsel::Variant owned_hints = tamsel::Variant::adopt(hints);

    Note note(desktop_entry(hints).value_or(app_name), app_name, summary, markup::plain_text(body),
              core::now());
    return core::add(core, std::move(note), replaces_id);
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto& bus = *static_cast<Bus*>(data);
    std::string_view name(method);
    GVariant* reply = nullptr;
    if (name == "GetCapabilities") {
        const char* caps[] = {"body", "actions", "persistence", nullptr};
        reply = g_variant_new("(^as)", caps);
    } else if (name == "Notify") {
        auto id = notify(bus.core, params);
        reply = g_variant_new("(u)", id.value_or(0));
    } else if (name == "CloseNotification") {
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            core::close(bus.core, id, core::reason_closed_by_call);
        }
    } else if (name == "GetServerInformation") {
        reply = g_variant_new("(ssss)", "Tamsel", "Tamsel", TAMSEL_VERSION, "1.2");
    }
    g_dbus_method_invocation_return_value(invocation, reply);
}

const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};

GDBusInterfaceInfo* interface_info() {
    static GDBusInterfaceInfo* info = [] {
        tamsel::Error error;
        tamsel::NodeInfo node(g_dbus_node_info_new_for_xml(introspection, error.out()));
        if (!node) {
            std::fprintf(stderr, "herald: %s\n", error.message().c_str());
            std::exit(1);
        }
        // Kept for the life of the process.
        GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node.get(), interface_name);
        return g_dbus_interface_info_ref(iface);
    }();
    return info;
}

} // namespace

BusClients clients(Bus& bus) {
    return {
        [&bus](std::uint32_t id, std::uint32_t reason) {
            emit(bus, "NotificationClosed", g_variant_new("(uu)", id, reason));
        },
        [&bus](std::uint32_t id) {
            emit(bus, "ActionInvoked", g_variant_new("(us)", id, "default"));
        },
    };
}

void own_name(Bus& bus) {
    // Parsed before the request so a bad document fails before we are on the bus.
    interface_info();
    g_bus_own_name(
        G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection* connection, const gchar*, gpointer data) {
            auto& self = *static_cast<Bus*>(data);
            self.connection = tamsel::Ref<GDBusConnection>::share(connection);
            tamsel::Error error;
            if (!g_dbus_connection_register_object(connection, object_path, interface_info(),
                                                   &vtable, &self, nullptr, error.out()))
                std::fprintf(stderr, "herald: %s\n", error.message().c_str());
        },
        [](GDBusConnection*, const gchar*, gpointer) {},
        [](GDBusConnection*, const gchar* name, gpointer) {
            std::fprintf(stderr, "herald: lost %s\n", name);
            std::exit(1);
        },
        &bus, nullptr);
}

} // namespace herald::bus
