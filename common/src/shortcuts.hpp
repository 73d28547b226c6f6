// The shortcuts every app window has: Ctrl+Q and Ctrl+W.
#pragma once

#include "gobj.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace tamsel {

// Ctrl+Q runs `quit` as the application's "quit" action; Ctrl+W closes the
// window in front (GTK's own "window.close").
template <typename F>
void add_quit_and_close(GtkApplication* app, F quit) {
    auto action = Ref<GSimpleAction>::adopt(g_simple_action_new("quit", nullptr));
    connect(action.get(), "activate",
            [quit = std::move(quit)](GSimpleAction*, GVariant*) { quit(); });
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
    const char* quit_keys[] = {"<Control>q", nullptr};
    const char* close_keys[] = {"<Control>w", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(app, "window.close", close_keys);
}

} // namespace tamsel
