// The call log reader on arbitrary text: no crash, and every entry it yields
// came from a line of at least five fields.
#include "log.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = phone::log::parse(text);
    size_t tabs = 0;
    for (char c : text) tabs += c == '\t';
    if (entries.size() * 4 > tabs) std::abort();
    return 0;
}
