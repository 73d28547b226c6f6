// The widgets the pages share: value and slider rows, the page wrapper,
// toasts and busy rows.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>

namespace settings {

// A row with a title and, at its end, a dimmed selectable value.
GtkWidget* value_row(const std::string& title, const std::string& value);

// A row that is all slider: `start` (an icon or a button), then the scale
// filling the rest of the row; `name` is what screen readers call the row
// and the scale.
GtkWidget* slider_row(GtkWidget* start, GtkWidget* scale, const std::string& name);

// The arrow at the end of a row that opens a page.
GtkWidget* next_icon();

// A category page: the body under its own header bar, titled `title`.
AdwNavigationPage* page(const std::string& title, GtkWidget* body);

// Shows `text` as a toast in the window holding `widget` (its nearest toast
// overlay); says nothing when there is none.
void toast(GtkWidget* widget, const std::string& text);

// Marks an action row busy (a spinner at its end) or done, with `subtitle`
// under its title (none when empty).
void busy_row(GtkWidget* row, bool busy, const std::string& subtitle);

} // namespace settings
