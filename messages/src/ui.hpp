// The messages app: conversations from the message store, a thread page per
// number, live refresh when the store changes.
#pragma once

#include "gobj.hpp"
#include "messages.hpp"

#include <adwaita.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ui {

using modem::messages::Message;

// The conversation on screen: its number, the model of its bubbles (one item
// per message, in store order) and the list that shows them.
struct Open {
    std::string number;
    tamsel::Ref<GListStore> bubbles;
    tamsel::Ref<GtkListView> view;
};

// The store as read: the record lines one after the other, and where each
// starts. A message is parsed only when it is shown, so the whole store costs
// little more than its file.
class Records {
public:
    size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    std::string_view line(size_t i) const;
    std::string_view number(size_t i) const { return modem::messages::number_of(line(i)); }
    Message at(size_t i) const;
    std::vector<Message> all() const;

    void clear();
    void pop_back();
    // `lines` as the store's follower hands them out: whole record lines.
    void append(std::string_view lines);

private:
    std::string bytes_;
    std::vector<guint> starts_;
};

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

// The conversations of `messages`, each as the position of its last message,
// the most recently stored first.
std::vector<size_t> conversations(const std::vector<Message>& messages);
std::vector<size_t> conversations(const Records& messages);

// The position in the store that an item of the lists stands for.
guint position(gpointer item);

std::shared_ptr<Ui> build(AdwApplication* app);
// Reads what the store gained since the last reload and brings the list and
// the open thread up to date in place.
void reload(const std::shared_ptr<Ui>& ui);
void fill_list(const std::shared_ptr<Ui>& ui);
void open_thread(const std::shared_ptr<Ui>& ui, const std::string& number);
// Shows `page` (a thread or the new-message page) beside the list, or over it
// on a narrow window, in place of whatever page was there.
void show_page(const std::shared_ptr<Ui>& ui, AdwNavigationPage* page);
// Back to the list: the page beside it goes, as the back button does.
void show_list(const std::shared_ptr<Ui>& ui);
// The page the user is on: the list, or the page shown beside or over it.
AdwNavigationPage* current_page(const Ui& ui);
void fill_thread(const std::shared_ptr<Ui>& ui);

// "14:05" for a stamp of today, "31/12" for an older one.
std::string short_time(const std::string& stamp);

// An error as a person reads it: without the D-Bus error name that a remote
// error text starts with.
std::string readable_error(const std::string& error);

// How a bubble is read out: who wrote it, when, and the text.
std::string bubble_label(const Message& m);

} // namespace ui
