#include "disks.hpp"
#include "gobj.hpp"
#include "i18n.hpp"
#include "text.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace installer {

namespace {

// Virtual and optical devices are never install targets.
bool is_virtual(std::string_view name) {
    static constexpr std::array prefixes{"loop", "ram", "zram", "sr", "dm-", "md"};
    return std::ranges::any_of(prefixes, [&](const char* p) { return name.starts_with(p); });
}

// n / d rounded to nearest, ties to even.
std::uint64_t round_div(std::uint64_t n, std::uint64_t d) {
    std::uint64_t q = n / d, r = n % d;
    if (r > d - r || (r == d - r && q % 2 == 1)) ++q;
    return q;
}

} // namespace

std::string read(const fs::path& file) {
    tamsel::GStr data;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), data.out(), &length, nullptr)) return {};
    return std::string(tamsel::trim_ascii(std::string_view(data.get(), length)));
}

std::optional<std::string> live_disk(const Sources& src) {
    std::error_code ec;
    fs::path node = fs::canonical(src.live_label, ec);
    if (ec) return std::nullopt;
    std::string name = node.filename().string();
    if (name.empty()) return std::nullopt;
    // A stick written from an image carries its file system on the whole
    // disk; only a partition has its disk as the parent directory.
    if (fs::exists(src.sys_block / name, ec)) return name;
    fs::path parent = fs::canonical(src.sys_class_block / name / "..", ec);
    if (ec) return std::nullopt;
    std::string disk = parent.filename().string();
    if (disk.empty()) return std::nullopt;
    return disk;
}

std::vector<Disk> disks(const Sources& src) {
    std::vector<Disk> out;
    auto live = live_disk(src);
    std::error_code ec;
    fs::directory_iterator it(src.sys_block, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = tamsel::utf8_lossy(it->path().filename().string(), tamsel::Nul::invalid);
        if (is_virtual(name) || (live && name == *live)) continue;
        const fs::path& dir = it->path();
        auto sectors = tamsel::parse_number<std::uint64_t>(read(dir / "size"), {.plus = true});
        // A sector count this large is no real disk and would wrap around.
        if (!sectors || *sectors > UINT64_MAX / 512) continue;
        std::uint64_t size = *sectors * 512;
        if (size < min_disk_size) continue;
        out.push_back(
            {"/dev/" + name, read(dir / "device" / "model"), size, read(dir / "removable") == "1"});
    }
    std::ranges::sort(out, {}, &Disk::path);
    return out;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t gb = 1'000'000'000, tb = 1000 * gb;
    if (bytes < tb) return std::to_string(round_div(bytes, gb)) + " GB";
    std::uint64_t tenths = round_div(bytes, tb / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " TB";
}

std::string subtitle(const Disk& disk) {
    std::string s = disk.path + " · " + size_text(disk.size);
    if (disk.removable) s += std::string(" · ") + _("removable");
    return s;
}

} // namespace installer
