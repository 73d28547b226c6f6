// The Recents page: the newest calls of the log in a list model, whose rows
// the view makes only as they come into sight, updated in place as the log
// grows.
#pragma once

#include "gobj.hpp"
#include "log.hpp"
#include "records.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace phone {

struct Phone;

inline constexpr std::size_t RECENTS_ROWS = 100;

struct Recents {
    tamsel::Ref<GListStore> model; // newest first, at most RECENTS_ROWS
    modem::records::Follower follower{log::path()};
    std::optional<std::string> last_outgoing; // the newest outgoing number of the whole log
    GtkStack* pages = nullptr;                // "list", or "empty" for a log without calls
    bool started = false;                     // the log was read once
};

// The page, with its model; builds `recents` and `recent_calls` of `phone`.
GtkWidget* recents_page(const std::shared_ptr<Phone>& phone);

// Takes in what was appended to the log since the last time.
void fill_recents(const std::shared_ptr<Phone>& phone);

// The entry an item of the model stands for.
const log::Entry& recent_entry(gpointer item);

// What a screen reader says for a call's icon.
const char* call_kind(const log::Entry& entry);

} // namespace phone
