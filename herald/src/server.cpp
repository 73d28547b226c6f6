#include "server.hpp"

#include "markup.hpp"
#include "config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace herald::server {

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

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto& daemon = *static_cast<Daemon*>(data);
    std::string_view name(method);
    GVariant* reply = nullptr;
    if (name == "GetCapabilities") {
        const char* caps[] = {"body", "actions", "persistence", nullptr};
        reply = g_variant_new("(^as)", caps);
    } else if (name == "Notify") {
        auto id = notify(daemon.server, daemon.subscribers, params);
        reply = g_variant_new("(u)", id.value_or(0));
    } else if (name == "CloseNotification") {
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            close(daemon.server, daemon.subscribers, nullptr, id, reason_closed_by_call);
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
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, error.out());
        if (!node) {
            std::fprintf(stderr, "herald: %s\n", error.message().c_str());
            std::exit(1);
        }
        GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, interface_name);
        g_dbus_interface_info_ref(iface);
        g_dbus_node_info_unref(node);
        return iface;
    }();
    return info;
}

} // namespace

std::uint32_t fresh_id(Server& server) {
    do {
        ++server.last_id;
    } while (server.last_id == 0 || server.notes.contains(server.last_id));
    return server.last_id;
}

std::uint32_t add(Server& server, Subscribers& subscribers, Note note, std::uint32_t replaces_id) {
    bool replacing = replaces_id != 0 && server.notes.contains(replaces_id);
    // However much a client posts, the list stays bounded.
    if (!replacing && server.notes.size() >= max_notes)
        close(server, subscribers, nullptr, *server.notes.oldest(), reason_expired);
    std::uint32_t id = replacing ? replaces_id : fresh_id(server);
    // Subscribers treat an add line for a known id as the replacement.
    feed::send(subscribers, protocol::add_line(id, note));
    server.notes.put(id, std::move(note));
    return id;
}

void close(Server& server, Subscribers& subscribers, const Feedback* feedback, std::uint32_t id,
           std::uint32_t reason) {
    auto taken = server.notes.take(id);
    if (!taken) return;
    Note& note = *taken;
    feed::send(subscribers, protocol::remove_line(id));
    if (!note.from_source()) {
        emit(server, "NotificationClosed", g_variant_new("(uu)", id, reason));
        return;
    }
    if (!feedback) return;
    std::string line = protocol::feedback_line(feedback->action, note.key()) + '\n';
    std::lock_guard lock(feedback->sources.mutex);
    auto source = feedback->sources.map.find(note.conn());
    // A source that cannot take the line loses just that line.
    if (source != feedback->sources.map.end()) source->second->put(line);
}

void open(Daemon& daemon, std::uint32_t id) {
    const Note* note = daemon.server.notes.find(id);
    if (note && !note->from_source())
        emit(daemon.server, "ActionInvoked", g_variant_new("(us)", id, "default"));
    Feedback feedback{daemon.sources, protocol::Action::open};
    close(daemon.server, daemon.subscribers, &feedback, id, reason_closed_by_user);
}

void dismiss(Daemon& daemon, std::uint32_t id) {
    Feedback feedback{daemon.sources, protocol::Action::dismiss};
    close(daemon.server, daemon.subscribers, &feedback, id, reason_closed_by_user);
}

void emit(Server& server, const char* signal, GVariant* args) {
    tamsel::Variant owned = tamsel::Variant::adopt(args);
    if (!server.connection) return;
    g_dbus_connection_emit_signal(server.connection.get(), nullptr, object_path, interface_name,
                                  signal, owned.get(), nullptr);
}

std::optional<std::uint32_t> notify(Server& server, Subscribers& subscribers, GVariant* params) {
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

    Note note(desktop_entry(hints).value_or(app_name), app_name, summary,
              markup::plain_text(body), now());
    return add(server, subscribers, std::move(note), replaces_id);
}

std::string now() {
    GDateTime* t = g_date_time_new_now_local();
    if (!t) return {};
    tamsel::GStr text(g_date_time_format(t, "%H:%M"));
    g_date_time_unref(t);
    return text.str();
}

void own_name(Daemon& daemon) {
    // Parsed before the request so a bad document fails before we are on the bus.
    interface_info();
    g_bus_own_name(
        G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection* connection, const gchar*, gpointer data) {
            auto& daemon = *static_cast<Daemon*>(data);
            daemon.server.connection = tamsel::Ref<GDBusConnection>::share(connection);
            tamsel::Error error;
            if (!g_dbus_connection_register_object(connection, object_path, interface_info(),
                                                   &vtable, &daemon, nullptr, error.out()))
                std::fprintf(stderr, "herald: %s\n", error.message().c_str());
        },
        [](GDBusConnection*, const gchar*, gpointer) {},
        [](GDBusConnection*, const gchar* name, gpointer) {
            std::fprintf(stderr, "herald: lost %s\n", name);
            std::exit(1);
        },
        &daemon, nullptr);
}

} // namespace herald::server
