// The Wi-Fi page and the Wi-Fi status text, through nmcli.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings::wifi {

struct Network {
    std::string ssid;
    std::uint32_t signal = 0; // percent, 0 when unreadable
    bool secured = false;
    bool in_use = false;
    bool operator==(const Network&) const = default;
};

// The fields of one line of nmcli's terse output, unescaped.
std::vector<std::string> fields(std::string_view line);

// The networks of a scan listing, in use first, then strongest first, each
// name once.
std::vector<Network> parse_networks(std::string_view scan);
std::vector<Network> networks();

// The icon for a signal strength.
const char* signal_icon(std::uint32_t signal);

bool enabled();

// The status text, from the radio state and the active connections listing.
std::string summary_from(bool radio_on, const std::optional<std::string>& active);
std::string summary();

// The page; activating a network's row joins it: brings up its saved
// profile, connects an open network, or asks for the password of a secured
// one, all off the main loop, with the row busy meanwhile and a failure told
// in a toast. A password the network turns down ends the join at once, and a
// failed join with a new password leaves no saved profile behind.
GtkWidget* page();

} // namespace settings::wifi
