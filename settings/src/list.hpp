// The main list: user card, grouped category rows with live status texts,
// the airplane-mode toggle and the search bar.
#pragma once

#include "shell.hpp"
#include "gobj.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// One searchable row.
struct Entry {
    std::string search_text; // lower-cased title and keywords
    tamsel::Ref<GtkWidget> row;
    tamsel::Ref<GtkWidget> list; // the row's group
};

std::string search_text(const Section& section);

// Whether every word of the query (lower-cased and trimmed) occurs in `text`.
bool matches(std::string_view text, std::string_view query);

// The query as the search uses it: lower case, trimmed.
std::string query(std::string_view typed);

// The name on the user card, from USER (if any) and the password file's text.
std::string display_name(const std::optional<std::string>& user, std::string_view passwd);

// The user card's row; activating it pushes the General page.
GtkWidget* user_card(AdwNavigationView* nav, const Paths& paths);

// The root page's content; the header bar shows its title once scrolled.
GtkWidget* page_content(AdwNavigationView* nav, AdwHeaderBar* header, const Paths& paths);

// The airplane-mode read: the software switches of Wi-Fi and WWAN, tersely.
inline const std::vector<std::string> airplane_args = {"-t", "-f", "WIFI,WWAN", "radio", "all"};

// Airplane mode, read from that answer (nothing: it failed): on when no
// radio is enabled.
bool airplane_from(const std::optional<std::string>& radios);
bool airplane();
void set_airplane(bool on);

} // namespace settings::list
