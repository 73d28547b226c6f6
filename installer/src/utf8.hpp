#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace installer {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
inline std::string valid_utf8(std::string_view bytes) {
    gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

} // namespace installer
