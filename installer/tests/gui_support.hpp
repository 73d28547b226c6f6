// Helpers for driving the installer window in this process.
#pragma once

#include <adwaita.h>

#include <functional>
#include <string>

namespace installer::test {

// Runs the main loop until `done` holds; false after a generous timeout.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

// The first button below `root` labelled `label`, as a user finds it.
inline GtkWidget* find_button(GtkWidget* root, const std::string& label) {
    if (GTK_IS_BUTTON(root)) {
        const char* l = gtk_button_get_label(GTK_BUTTON(root));
        if (l && label == l) return root;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = find_button(c, label)) return found;
    return nullptr;
}

// The text a user reads in the status page's description.
inline std::string description_text(AdwStatusPage* page) {
    const char* markup = adw_status_page_get_description(page);
    std::function<const char*(GtkWidget*)> find = [&](GtkWidget* w) -> const char* {
        if (GTK_IS_LABEL(w) && markup && std::string(gtk_label_get_label(GTK_LABEL(w))) == markup)
            return gtk_label_get_text(GTK_LABEL(w));
        for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
            if (const char* t = find(c)) return t;
        return nullptr;
    };
    const char* text = find(GTK_WIDGET(page));
    return text ? text : "";
}

} // namespace installer::test
