// Screenshots for the documentation, taken by the apps' shots programs.
#pragma once

#include "gobj.hpp"

#include <glib.h>

#include <string>

namespace tamsel::test {

// Lets the window settle (transitions, redraw) for 800 ms, then grabs the
// screen into `file`, trimmed of the black around a window that no window
// manager placed. `program` names the caller in the error line.
inline bool grab_screen(const std::string& file, const char* program) {
    bool settled = false;
    tamsel::add_timeout(800, [&settled] {
        settled = true;
        return false;
    });
    while (!settled) g_main_context_iteration(nullptr, TRUE);
    const char* argv[] = {"import", "-window", "root", "-trim", "+repage", file.c_str(), nullptr};
    int status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, nullptr, &status, nullptr) ||
        status != 0) {
        g_printerr("%s: import failed for %s\n", program, file.c_str());
        return false;
    }
    return true;
}

} // namespace tamsel::test
