// The authorized keys file is edited by hand and the pending file holds what
// hosts sent: parsing must take any text, and a parsed key must be usable.
#include "auth.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& key : debugd::parse_keys(text)) {
        if (!key.pkey) std::abort();
        if (debugd::fingerprint(key).empty()) std::abort();
        std::uint8_t token[20] = {};
        debugd::verify(key, token, std::span<const std::uint8_t>(data, size));
    }
    debugd::base64_decode(text);
    // A comment as logged: one line, no quote left bare, no reordering marks.
    std::string shown = debugd::escape_comment(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto c = std::uint8_t(shown[i]);
        if (c < 0x20 || c == 0x7F || c == '"') std::abort();
        if (c == '\\') ++i;
        if (std::string_view(shown).substr(i).starts_with("\xE2\x80\xAE") ||
            std::string_view(shown).substr(i).starts_with("\xE2\x81\xA6"))
            std::abort();
    }
    return 0;
}
