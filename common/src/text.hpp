// Text helpers every program needs at its edges, GLib or not: bytes from
// files, pipes and peers checked or made into valid UTF-8, trims, numbers
// read whole, and system errors in the form messages use.
#pragma once

#include "errors.hpp"

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tamsel {

// Whether a NUL byte is text: it is valid UTF-8, but a C string cannot carry
// it and GLib's own checks refuse it.
enum class Nul { text, invalid };

namespace detail {
// The bytes at s[i] that belong to one UTF-8 sequence or to the longest
// prefix of one, and whether they form a whole sequence.
inline std::pair<std::size_t, bool> utf8_scan(std::string_view s, std::size_t i, Nul nul) {
    std::uint8_t c = std::uint8_t(s[i]);
    if (c == 0) return {1, nul == Nul::text};
    if (c < 0x80) return {1, true};
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    if (i + 1 >= s.size() || std::uint8_t(s[i + 1]) < lo || std::uint8_t(s[i + 1]) > hi)
        return {1, false};
    std::size_t k = 2;
    while (k < n && i + k < s.size() && (std::uint8_t(s[i + k]) & 0xC0) == 0x80) ++k;
    return {k, k == n};
}
} // namespace detail

// Whether the bytes are UTF-8 throughout (no surrogates, no overlong forms).
inline bool is_utf8(std::string_view bytes, Nul nul = Nul::text) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto [n, whole] = detail::utf8_scan(bytes, i, nul);
        if (!whole) return false;
        i += n;
    }
    return true;
}

// The text with every invalid sequence (or cut-off prefix of one) replaced
// by one U+FFFD.
inline std::string utf8_lossy(std::string_view bytes, Nul nul = Nul::text) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto [n, whole] = detail::utf8_scan(bytes, i, nul);
        if (whole)
            out.append(bytes.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

// Without any of the bytes in `set` at both ends.
inline std::string_view trim_of(std::string_view s, std::string_view set) {
    std::size_t first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Without the ASCII white space (space, TAB, LF, VT, FF, CR) at both ends.
inline std::string_view trim_ascii(std::string_view s) {
    return trim_of(s, " \t\n\v\f\r");
}

namespace detail {
// Length of the White_Space character that starts `s`, or 0.
inline std::size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    auto starts = [&](std::string_view seq) { return s.starts_with(seq); };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80")) return 3; // U+1680
    if (s.size() >= 3 && b == 0xe2) {
        auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
            return 3;                           // U+2000..200A, U+2028, U+2029, U+202F
        if (b1 == 0x81 && b2 == 0x9f) return 3; // U+205F
    }
    if (starts("\xe3\x80\x80")) return 3; // U+3000
    return 0;
}

inline std::size_t space_at_end(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_start(s.substr(s.size() - n)) == n) return n;
    return 0;
}
} // namespace detail

// Without the characters of the Unicode White_Space property at both ends.
inline std::string_view trim(std::string_view text) {
    while (std::size_t n = detail::space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = detail::space_at_end(text)) text.remove_suffix(n);
    return text;
}

// What a number may look like beyond plain digits (and a "-" where the type
// has a sign): a leading "+", "_" between digits, another base.
struct NumberForm {
    bool plus = false;
    bool underscores = false;
    int base = 10;
};

// The number that is the whole of `text`, when it is one and fits `T`.
// A floating-point number may be "inf" or "nan", never "nan(...)".
template <typename T>
    requires std::integral<T> || std::floating_point<T>
std::optional<T> parse_number(std::string_view text, NumberForm form = {}) {
    std::string kept;
    if (form.underscores && text.find('_') != std::string_view::npos) {
        for (char c : text)
            if (c != '_') kept += c;
        text = kept;
    }
    if (form.plus && text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    T value{};
    std::from_chars_result r;
    if constexpr (std::floating_point<T>) {
        if (text.find('(') != std::string_view::npos) return std::nullopt;
        r = std::from_chars(text.data(), text.data() + text.size(), value);
    } else {
        r = std::from_chars(text.data(), text.data() + text.size(), value, form.base);
    }
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace tamsel
