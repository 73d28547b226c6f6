// For tests that build a window in-process: finding its widgets, and (from
// main_loop.hpp) iterating until what a test waits for is on screen.
#pragma once

#include "main_loop.hpp"

#include <gtk/gtk.h>

#include <concepts>

namespace tamsel::test {

// The first widget for which `pred` holds, `root` itself or below it, depth
// first in widget order; nullptr when there is none.
template <std::predicate<GtkWidget*> Pred>
GtkWidget* find_widget(GtkWidget* root, Pred pred) {
    if (pred(root)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = find_widget(c, pred)) return found;
    return nullptr;
}

// The first widget of `type` (a subtype counts), `root` itself or below it.
inline GtkWidget* find_widget(GtkWidget* root, GType type) {
    return find_widget(root, [type](GtkWidget* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); });
}

} // namespace tamsel::test
