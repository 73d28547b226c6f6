#include "compositor.hpp"

#include "gobj.hpp"

#include <algorithm>
#include <vector>

namespace phone {

std::optional<std::string> compositor_in(const std::string& dir) {
    std::vector<std::string> names;
    if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
        while (const gchar* raw = g_dir_read_name(d)) {
            tamsel::GStr name(g_filename_display_name(raw));
            std::string_view n = name.get();
            if (n.starts_with("wayland-") && !n.ends_with(".lock")) names.emplace_back(n);
        }
        g_dir_close(d);
    }
    if (names.empty()) return std::nullopt;
    return *std::min_element(names.begin(), names.end());
}

void find_compositor(int attempts) {
    if (g_getenv("WAYLAND_DISPLAY")) return;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (!runtime) return;
    std::string dir = runtime;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) g_usleep(G_USEC_PER_SEC);
        if (auto name = compositor_in(dir)) {
            g_setenv("WAYLAND_DISPLAY", name->c_str(), TRUE);
            return;
        }
    }
}

} // namespace phone
