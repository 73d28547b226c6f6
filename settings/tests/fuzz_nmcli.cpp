// nmcli's terse output arrives from another program: splitting and the scan
// table must take any bytes, and never list a network twice.
#include "wifi.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    settings::wifi::fields(text);
    std::set<std::string> seen;
    for (const auto& n : settings::wifi::parse_networks(text))
        if (!seen.insert(n.ssid).second) std::abort();
    return 0;
}
