// Airplane mode: every radio off, read from NetworkManager's software
// switches and set through NetworkManager and rfkill.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace settings::list {

// The airplane-mode read: the software switches of Wi-Fi and WWAN, tersely.
inline const std::vector<std::string> airplane_args = {"-t", "-f", "WIFI,WWAN", "radio", "all"};

// Airplane mode, read from that answer (nothing: it failed): on when no
// radio is enabled.
bool airplane_from(const std::optional<std::string>& radios);
bool airplane();
void set_airplane(bool on);

} // namespace settings::list
