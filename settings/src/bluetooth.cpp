#include "bluetooth.hpp"

#include "shell.hpp"

#include "gobj.hpp"

namespace settings::bluetooth {

using tamsel::connect;

State state_from(const std::optional<std::string>& show) {
    if (!show) return State::NoAdapter;
    for (auto line : lines(*show)) {
        line = trim(line);
        if (line.starts_with("Powered:")) return trim(line.substr(8)) == "yes" ? State::On : State::Off;
    }
    return State::NoAdapter;
}

State state() { return state_from(output("bluetoothctl", {"show"})); }

std::string summary() {
    switch (state()) {
    case State::NoAdapter: return "Unavailable";
    case State::Off: return "Off";
    case State::On: return "On";
    }
    return "Unavailable";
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

const char* link_text(bool is_connected) { return is_connected ? "Connected" : "Not Connected"; }

GtkWidget* device_row(const Device& device) {
    GtkWidget* row = adw_action_row_new();
    // Device names come from the devices themselves; show them as plain text.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), false);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), device.name.c_str());
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), link_text(connected(device.address)));
    connect(row, "activated", [address = device.address](AdwActionRow* r) {
        (void)run("bluetoothctl", {connected(address) ? "disconnect" : "connect", address}, {},
                  connect_limit);
        adw_action_row_set_subtitle(r, link_text(connected(address)));
    });
    return row;
}

} // namespace

GtkWidget* page() {
    GtkWidget* body = adw_preferences_page_new();
    State now = state();

    GtkWidget* power = adw_preferences_group_new();
    GtkWidget* sw = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(sw), "Bluetooth");
    adw_switch_row_set_active(ADW_SWITCH_ROW(sw), now == State::On);
    gtk_widget_set_sensitive(sw, now != State::NoAdapter);
    if (now == State::NoAdapter) adw_action_row_set_subtitle(ADW_ACTION_ROW(sw), "No Bluetooth adapter");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(power), sw);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(power));

    GtkWidget* devices = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(devices), "My Devices");
    for (auto& device : paired()) adw_preferences_group_add(ADW_PREFERENCES_GROUP(devices), device_row(device));
    gtk_widget_set_visible(devices, now == State::On);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(devices));

    connect(sw, "notify::active", [devices](AdwSwitchRow* row, GParamSpec*) {
        bool on = adw_switch_row_get_active(row);
        output("bluetoothctl", {"power", on ? "on" : "off"});
        gtk_widget_set_visible(devices, on);
    });
    return body;
}

} // namespace settings::bluetooth
