#include "devconf.hpp"

#include <own.hpp>
#include <text.hpp>

#include <cerrno>
#include <fcntl.h>
#include <format>
#include <unistd.h>

namespace devconf {

using tamsel::trim;

using tamsel::os_error;

namespace {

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

} // namespace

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
    if (auto n = tamsel::parse_number<std::int64_t>(text, {.plus = true, .underscores = true}))
        return Value{*n};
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
    if (!tamsel::is_utf8(text))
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
