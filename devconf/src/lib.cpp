#include "devconf.hpp"

#include <own.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <format>
#include <unistd.h>

namespace devconf {

namespace {

// Length of the White_Space character that starts `s`, or 0.
size_t space_at_start(std::string_view s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
    auto starts = [&](std::string_view seq) { return s.starts_with(seq); };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80")) return 3; // U+1680
    if (s.size() >= 3 && b == 0xe2) {
        auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
            return 3; // U+2000..200A, U+2028, U+2029, U+202F
        if (b1 == 0x81 && b2 == 0x9f) return 3; // U+205F
    }
    if (starts("\xe3\x80\x80")) return 3; // U+3000
    return 0;
}

size_t space_at_end(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_start(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view strip_comment(std::string_view line) {
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (escaped) {
            escaped = false;
        } else if (c == '"') {
            in_string = !in_string;
        } else if (c == '\\') {
            if (in_string) escaped = true;
        } else if (c == '#' && !in_string) {
            return line.substr(0, i);
        }
    }
    return line;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != '_') digits += c;
    std::string_view s = digits;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign in place so the most negative value fits.
    std::string signed_text = (negative ? "-" : "") + std::string(s);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

// The bytes at s[i] that belong to one UTF-8 sequence or to the longest
// prefix of one, and whether they form a whole sequence.
std::pair<std::size_t, bool> utf8_scan(std::string_view s, std::size_t i) {
    std::uint8_t c = std::uint8_t(s[i]);
    if (c < 0x80) return {1, true};
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return {1, false};
    if (i + 1 >= s.size() || std::uint8_t(s[i + 1]) < lo || std::uint8_t(s[i + 1]) > hi)
        return {1, false};
    std::size_t k = 2;
    while (k < n && i + k < s.size() && (std::uint8_t(s[i + k]) & 0xC0) == 0x80) ++k;
    return {k, k == n};
}

} // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [n, whole] = utf8_scan(s, i);
        if (whole) out.append(s.substr(i, n));
        else out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [n, whole] = utf8_scan(s, i);
        if (!whole) return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (size_t n = space_at_start(text)) text.remove_prefix(n);
    while (size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::string os_error(int err) { return std::format("{} (os error {})", std::strerror(err), err); }

std::optional<std::string> unquote(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    std::string_view inner = text.substr(1, text.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 == inner.size()) return std::nullopt;
        char e = inner[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    return out;
}

std::optional<Value> parse_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '[' && text.size() >= 2 && text.back() == ']') {
        Value::List items;
        std::string_view inner = text.substr(1, text.size() - 2);
        while (true) {
            size_t comma = inner.find(',');
            std::string_view piece = trim(inner.substr(0, comma));
            if (!piece.empty()) {
                auto item = unquote(piece);
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
            }
            if (comma == std::string_view::npos) break;
            inner.remove_prefix(comma + 1);
        }
        return Value{std::move(items)};
    }
    if (text.front() == '"') {
        auto s = unquote(text);
        if (!s) return std::nullopt;
        return Value{std::move(*s)};
    }
    if (text == "true") return Value{true};
    if (text == "false") return Value{false};
    if (auto n = parse_int(text)) return Value{*n};
    return std::nullopt;
}

std::expected<Device, std::string> Device::parse(std::string_view text) {
    Device device;
    std::string section;
    size_t number = 0;
    for (;;) {
        ++number;
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        line = trim(strip_comment(line));
        if (!line.empty()) {
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                section = std::string(trim(line.substr(1, line.size() - 2)));
            } else {
                size_t eq = line.find('=');
                if (eq == std::string_view::npos)
                    return std::unexpected(std::format("line {}: expected key = value", number));
                std::string_view key = trim(line.substr(0, eq));
                std::string_view value_text = trim(line.substr(eq + 1));
                auto value = parse_value(value_text);
                if (!value)
                    return std::unexpected(
                        std::format("line {}: cannot read value {}", number, value_text));
                device.sections_[section].insert_or_assign(std::string(key), std::move(*value));
            }
        }
        if (lf == std::string_view::npos) break;
    }
    return device;
}

std::expected<Device, std::string> Device::load(const std::string& path) {
    tamsel::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Device{};
        return std::unexpected(std::format("{}: {}", path, os_error(errno)));
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::format("{}: {}", path, os_error(errno)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    fd.reset();
    if (!valid_utf8(text))
        return std::unexpected(std::format("{}: stream did not contain valid UTF-8", path));
    return parse(text);
}

const Value* Device::get(std::string_view section, std::string_view key) const {
    auto s = sections_.find(section);
    if (s == sections_.end()) return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

std::optional<std::string> Device::get_str(std::string_view section, std::string_view key) const {
    const Value* v = get(section, key);
    if (!v || !v->str()) return std::nullopt;
    return *v->str();
}

} // namespace devconf
