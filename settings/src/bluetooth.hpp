// The Bluetooth page and status text, through bluetoothctl.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings::bluetooth {

enum class State { NoAdapter, Off, On };

struct Device {
    std::string address;
    std::string name;
    bool operator==(const Device&) const = default;
};

// The adapter state from a "bluetoothctl show" answer (nothing: it failed).
State state_from(const std::optional<std::string>& show);
State state();

std::string summary();

std::vector<Device> parse_paired(std::string_view listing);
std::vector<Device> paired();

bool connected(const std::string& address);

GtkWidget* page();

} // namespace settings::bluetooth
