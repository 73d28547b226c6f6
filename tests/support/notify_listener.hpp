// A notification server for tests on the harness's session bus (--bus): owns
// "org.freedesktop.Notifications" on this process's session connection and
// records the parameters of every Notify call. Iterate the main context to
// receive them.
#pragma once

#include "gobj.hpp"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace tamsel::test {

struct NotifyListener {
    std::vector<Variant> notes; // "(susssasa{sv}i)" each
    Ref<GDBusConnection> bus;
    guint object = 0;

    NotifyListener() {
        bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
            "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' "
            "direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' "
            "direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* l = static_cast<NotifyListener*>(self);
                l->notes.push_back(Variant::share(parameters));
                g_dbus_method_invocation_return_value(invocation,
                                                      g_variant_new("(u)", guint(l->notes.size())));
            },
            nullptr,
            nullptr,
            {}};
        object =
            g_dbus_connection_register_object(bus.get(), "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Replace any earlier listener of this process.
        Variant::adopt(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    ~NotifyListener() { g_dbus_connection_unregister_object(bus.get(), object); }

    // The whole call as GVariant text, e.g. "('Phone', 0, '', 'Missed call', ...)".
    std::string text(size_t i) const {
        return GStr(g_variant_print(notes.at(i).get(), FALSE)).str();
    }
};

} // namespace tamsel::test
