#include "bluetooth.hpp"
#include "i18n.hpp"

#include "shell.hpp"

#include "gobj.hpp"

namespace settings::bluetooth {

using tamsel::connect;

State state_from(const std::optional<std::string>& show) {
    if (!show) return State::NoAdapter;
    for (auto line : lines(*show)) {
        line = trim(line);
        if (line.starts_with("Powered:"))
            return trim(line.substr(8)) == "yes" ? State::On : State::Off;
    }
    return State::NoAdapter;
}

State state() {
    return state_from(output("bluetoothctl", {"show"}));
}

std::string summary() {
    switch (state()) {
    case State::NoAdapter:
        return _("Unavailable");
    case State::Off:
        return _("Off");
    case State::On:
        return _("On");
    }
    return _("Unavailable");
}

std::vector<Device> parse_paired(std::string_view listing) {
    std::vector<Device> out;
    for (auto line : lines(listing)) {
        auto first = line.find(' ');
        if (first == std::string_view::npos || line.substr(0, first) != "Device") continue;
        auto rest = line.substr(first + 1);
        auto second = rest.find(' ');
        std::string_view name = second == std::string_view::npos ? "" : rest.substr(second + 1);
        out.push_back({std::string(rest.substr(0, second)), std::string(name)});
    }
    return out;
}

std::vector<Device> paired() {
    return parse_paired(output("bluetoothctl", {"devices", "Paired"}).value_or(""));
}

bool connected(const std::string& address) {
    auto info = output("bluetoothctl", {"info", address});
    return info && info->find("Connected: yes") != std::string::npos;
}

namespace {

const char* link_text(bool is_connected) {
    return is_connected ? _("Connected") : _("Not Connected");
}

// A paired device and whether it was connected when the page was built.
struct Listed {
    Device device;
    bool connected = false;
};

// What a connect or disconnect did: its result, then a fresh reading.
struct Switched {
    bool was_connected = false;
    std::expected<std::string, std::string> result;
    bool connected = false;
};

GtkWidget* device_row(const Listed& listed, const std::shared_ptr<Queue>& queue, GtkWidget* page) {
    GtkWidget* row = adw_action_row_new();
    // Device names come from the devices themselves; show them as plain text.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), false);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), listed.device.name.c_str());
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), link_text(listed.connected));
    connect(row, "activated", [queue, page, device = listed.device](AdwActionRow* r) {
        GtkWidget* activated = GTK_WIDGET(r);
        if (g_object_get_data(G_OBJECT(activated), "tamsel-switching")) return; // still at it
        g_object_set_data(G_OBJECT(activated), "tamsel-switching", activated);
        std::string now = adw_action_row_get_subtitle(r) ? adw_action_row_get_subtitle(r) : "";
        busy_row(activated, true,
                 now == link_text(true) ? _("Disconnecting...") : _("Connecting..."));
        queue->push(
            [address = device.address] {
                Switched s;
                s.was_connected = connected(address);
                s.result =
                    run("bluetoothctl", {s.was_connected ? "disconnect" : "connect", address}, {},
                        connect_limit);
                s.connected = connected(address);
                return s;
            },
            [activated, page, name = device.name](Switched s) {
                g_object_set_data(G_OBJECT(activated), "tamsel-switching", nullptr);
                busy_row(activated, false, link_text(s.connected));
                if (!s.result)
                    toast(page, tamsel::fill(s.was_connected ? _("Could not disconnect %s: %s")
                                                             : _("Could not connect %s: %s"),
                                             name, s.result.error()));
            });
    });
    return row;
}

} // namespace

GtkWidget* page() {
    GtkWidget* body = adw_preferences_page_new();
    auto queue = std::make_shared<Queue>(body);

    GtkWidget* power = adw_preferences_group_new();
    GtkWidget* sw = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(sw), _("Bluetooth"));
    // Off and untouchable until the adapter has answered.
    gtk_widget_set_sensitive(sw, false);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(power), sw);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(power));

    GtkWidget* devices = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(devices), _("My Devices"));
    gtk_widget_set_visible(devices, false);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(devices));

    auto handler = std::make_shared<gulong>(0);
    auto set_switch = [sw, handler](bool on) {
        g_signal_handler_block(sw, *handler);
        adw_switch_row_set_active(ADW_SWITCH_ROW(sw), on);
        g_signal_handler_unblock(sw, *handler);
    };
    *handler = connect(
        sw, "notify::active", [queue, body, devices, set_switch](AdwSwitchRow* row, GParamSpec*) {
            bool on = adw_switch_row_get_active(row);
            gtk_widget_set_visible(devices, on);
            queue->push(
                [on] { return run("bluetoothctl", {"power", on ? "on" : "off"}); },
                [body, devices, set_switch, on](std::expected<std::string, std::string> result) {
                    if (result) return;
                    // Shown as it is: the switch goes back.
                    set_switch(!on);
                    gtk_widget_set_visible(devices, !on);
                    toast(body, tamsel::fill(on ? _("Could not switch Bluetooth on: %s")
                                                : _("Could not switch Bluetooth off: %s"),
                                             result.error()));
                });
        });

    queue->push(state, [sw, devices, set_switch](State now) {
        set_switch(now == State::On);
        gtk_widget_set_sensitive(sw, now != State::NoAdapter);
        if (now == State::NoAdapter)
            adw_action_row_set_subtitle(ADW_ACTION_ROW(sw), _("No Bluetooth adapter"));
        gtk_widget_set_visible(devices, now == State::On);
    });
    queue->push(
        [] {
            std::vector<Listed> out;
            for (auto& device : paired()) out.push_back({device, connected(device.address)});
            return out;
        },
        [queue, body, devices](std::vector<Listed> listed) {
            for (auto& l : listed)
                adw_preferences_group_add(ADW_PREFERENCES_GROUP(devices),
                                          device_row(l, queue, body));
        });
    return body;
}

} // namespace settings::bluetooth
