// Text helpers every GLib program needs at its edges: bytes from files, pipes
// and peers made into valid UTF-8, and system errors in the form messages use.
#pragma once

#include "gobj.hpp"

#include "errors.hpp"

#include <glib.h>

#include <format>
#include <string>
#include <string_view>

namespace tamsel {

// The text with every invalid UTF-8 sequence (NUL included) replaced by U+FFFD.
inline std::string valid_utf8(std::string_view bytes) {
    if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
    return GStr(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()))).str();
}

// Without the ASCII white space (space, TAB, LF, VT, FF, CR) at both ends.
inline std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}


} // namespace tamsel
