// The message store's reader on arbitrary file contents: every line reads
// back as valid UTF-8, parsing never fails hard, and escaping round-trips
// (but for TABs, which the format writes as spaces).
#include "messages.hpp"
#include "records.hpp"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& line : modem::records::lines(bytes)) {
        if (!g_utf8_validate_len(line.data(), line.size(), nullptr)) std::abort();
        if (auto m = modem::messages::parse(line)) {
            std::string want = m->text;
            for (char& c : want)
                if (c == '\t') c = ' ';
            if (modem::messages::unescape(modem::messages::escape(m->text)) != want) std::abort();
        }
    }
    return 0;
}
