#include "notify.hpp"

#include "gobj.hpp"
#include "task.hpp"

namespace modem::notify {

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

namespace {
// The reply (the notification id) and any error are of no interest.
tamsel::Task<void> send(tamsel::Ref<GDBusConnection> connection, tamsel::Variant parameters) {
    (void)co_await tamsel::DBusCall(connection.get(), "org.freedesktop.Notifications",
                                    "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify", parameters.get());
}
} // namespace

void post(const std::string& desktop_entry, const std::string& app_name, const std::string& summary,
          const std::string& body) {
    auto connection =
        tamsel::Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!connection) return;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktop_entry.c_str()));
    std::string shown = escape(body);
    auto parameters = tamsel::Variant::adopt(
        g_variant_new("(susss@as@a{sv}i)", app_name.c_str(), 0u, "", summary.c_str(), shown.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_builder_end(&hints), -1));
    tamsel::spawn(send(std::move(connection), std::move(parameters)));
}

} // namespace modem::notify
