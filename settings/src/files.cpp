#include "files.hpp"

#include "text.hpp"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace settings::files {

std::optional<std::string> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
    return text;
}

std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // Increment failures end the listing; entries already seen stay.
    for (; !ec && it != end; it.increment(ec)) out.push_back(dir / it->path().filename());
    return out;
}

std::optional<double> number(std::string_view text) {
    return tamsel::parse_number<double>(text, {.plus = true});
}

std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    return tamsel::parse_number<std::uint64_t>(text, {.plus = true});
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && g_ascii_isspace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !g_ascii_isspace(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

} // namespace settings::files
