// Device::parse on arbitrary bytes: must never crash, and a parsed file's
// string values must be read back unchanged through get().
#include "devconf.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto device = devconf::Device::parse(text);
    if (!device) return 0;
    for (const auto& [section, table] : device->sections())
        for (const auto& [key, value] : table)
            if (device->get(section, key) != &value) std::abort();
    devconf::parse_value(tamsel::trim(text));
    devconf::unquote(text);
    return 0;
}
