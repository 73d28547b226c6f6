// The main list: the user card, the category rows in their groups with live
// status texts, and the search bar over them.
#pragma once

#include "shell.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace settings::list {

// A row that switches a setting in place.
struct Toggle {
    std::function<bool()> get;
    std::function<void(bool)> set;
};

// A row that opens a category page.
struct Page {
    std::function<std::optional<std::string>()> summary; // may be empty
    std::function<GtkWidget*()> body;
};

struct Section {
    std::string title;
    std::string icon;
    std::string tile;     // CSS class colouring the icon tile
    std::string keywords; // lower case, single spaces
    std::variant<Toggle, Page> kind;
    // For a row that exists only when a command finds its hardware: that
    // test, run once off the main loop while the list is built.
    std::function<bool()> shown = nullptr;
};

// The rows of the main list, group by group, in display order. Rows whose
// hardware is found absent by a file read are left out.
std::vector<std::vector<Section>> sections(const Paths& paths);

// Starts looking up the window's icons and reading their images on a thread
// of its own, to be run as soon as the display is open.
void warm_icons(const Paths& paths);

// The root page's content; the header bar shows its title once scrolled.
GtkWidget* page_content(AdwNavigationView* nav, AdwHeaderBar* header, const Paths& paths);

} // namespace settings::list
