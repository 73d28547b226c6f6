#include "wallpaper.hpp"

#include "files.hpp"

#include <devconf.hpp>
#include <gobj.hpp>

#include <algorithm>
#include <fstream>

namespace wallpaper {

std::filesystem::path choice_file() {
    return std::filesystem::path(g_get_home_dir()) / ".config/tamsel/wallpaper";
}

namespace {
// The extension as the text after the last ".", unless that "." starts the name.
bool is_png(const std::filesystem::path& path) {
    auto name = path.filename().native();
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "png";
}
} // namespace

std::vector<std::filesystem::path> shipped(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (auto& entry : files::entries(dir))
        if (is_png(entry)) out.push_back(entry);
    std::ranges::sort(out);
    return out;
}

Choice current(const std::filesystem::path& file) {
    auto text = files::read(file);
    if (!text) return std::nullopt;
    auto path = devconf::trim(*text);
    if (path.empty()) return std::nullopt;
    return std::filesystem::path(path);
}

void set(const Choice& choice, const std::filesystem::path& file) {
    std::error_code ec;
    if (!choice) {
        std::filesystem::remove(file, ec);
        return;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << choice->native() << '\n';
}

std::string caption(const Choice& choice) {
    if (!choice) return "Default";
    auto stem = choice->stem().native();
    tamsel::GStr text(g_utf8_make_valid(stem.data(), stem.size()));
    std::string name = text.str();
    if (name.empty()) return name;
    const char* rest = g_utf8_next_char(name.c_str());
    tamsel::GStr first(g_utf8_strup(name.c_str(), rest - name.c_str()));
    return first.str() + rest;
}

bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto [d, p] = std::ranges::mismatch(dir, path);
    return d == dir.end();
}

} // namespace wallpaper
