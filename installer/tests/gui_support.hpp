// Helpers for driving the installer window in this process.
#pragma once

#include "widgets.hpp"

#include <adwaita.h>

#include <string>

namespace installer::test {

using tamsel::test::find_widget;
using tamsel::test::iterate_until;

// The first button below `root` labelled `label`, as a user finds it.
inline GtkWidget* find_button(GtkWidget* root, const std::string& label) {
    return find_widget(root, [&](GtkWidget* w) {
        const char* l = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
        return l && label == l;
    });
}

// The text a user reads in the status page's description.
inline std::string description_text(AdwStatusPage* page) {
    const char* markup = adw_status_page_get_description(page);
    GtkWidget* label = find_widget(GTK_WIDGET(page), [&](GtkWidget* w) {
        return GTK_IS_LABEL(w) && markup &&
               std::string(gtk_label_get_label(GTK_LABEL(w))) == markup;
    });
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

} // namespace installer::test
