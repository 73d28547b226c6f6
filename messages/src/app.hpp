// The messages app: conversations from the message store, a thread page per
// number, live refresh when the store changes.
#pragma once

#include "conversations.hpp"
#include "gobj.hpp"
#include "messages.hpp"
#include "thread.hpp"

#include <adwaita.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ui {

// State of one window, shared by its handlers (main thread only).
//
// The store is held once, in `messages`; the lists on screen are models of
// positions into it, and their rows are made only while they are seen, so a
// store of any size costs one row per visible line.
struct Ui {
    Records messages;
    // Positions in `messages` of each number's messages, in store order.
    std::unordered_map<std::string, std::vector<guint>> threads;
    std::optional<Open> open;
    // The list beside the page on show (a thread, or the new-message page) on
    // a wide window; on a narrow one the page is pushed over the list.
    tamsel::Ref<AdwNavigationSplitView> split;
    // What the page beside the list says while no conversation is open; only
    // when there are conversations to choose from.
    tamsel::Ref<GtkWidget> unchosen;
    tamsel::Ref<AdwToastOverlay> toasts;
    // One item per conversation, the one with the newest message first; each
    // item is the position of that conversation's last message.
    tamsel::Ref<GListStore> conversations;
    tamsel::Ref<GtkListView> list;
    tamsel::Ref<GtkStack> list_stack; // the list, or the empty state
    tamsel::Ref<GFileMonitor> monitor;
    modem::messages::Follower follower{modem::messages::path()};
    guint reload_source = 0; // a reload already scheduled by the watch
};

extern const char* const STYLE;

// The application "org.tamsel.Messages" with its startup and activate.
tamsel::Ref<AdwApplication> application();

std::shared_ptr<Ui> build(AdwApplication* app);
// Reads what the store gained since the last reload and brings the list and
// the open thread up to date in place.
void reload(const std::shared_ptr<Ui>& ui);
// Shows `page` (a thread or the new-message page) beside the list, or over it
// on a narrow window, in place of whatever page was there.
void show_page(const std::shared_ptr<Ui>& ui, AdwNavigationPage* page);
// Back to the list: the page beside it goes, as the back button does.
void show_list(const std::shared_ptr<Ui>& ui);
// The page the user is on: the list, or the page shown beside or over it.
AdwNavigationPage* current_page(const Ui& ui);

// `child` in a window that scrolls it up and down, as tall as it may be.
GtkWidget* scrolled(GtkWidget* child);

} // namespace ui
