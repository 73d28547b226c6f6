// The messages app: conversations from the message store, a thread page per
// number, live refresh when the store changes.
#pragma once

#include "gobj.hpp"
#include "messages.hpp"

#include <adwaita.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

using modem::messages::Message;

// The conversation on screen: its number, the bubble box and its scroller.
struct Open {
    std::string number;
    tamsel::Ref<GtkBox> box;
    tamsel::Ref<GtkScrolledWindow> scroller;
};

// State of one window, shared by its handlers (main thread only).
struct Ui {
    std::vector<Message> messages;
    std::optional<Open> open;
    tamsel::Ref<AdwNavigationView> nav;
    tamsel::Ref<GtkListBox> list;
    tamsel::Ref<GFileMonitor> monitor;
    guint reload_source = 0; // a reload already scheduled by the watch
};

extern const char* const STYLE;

// The application "org.tamsel.Messages" with its startup and activate.
tamsel::Ref<AdwApplication> application();

// The conversations of `messages`, each as the position of its last message,
// the most recently stored first.
std::vector<size_t> conversations(const std::vector<Message>& messages);

std::shared_ptr<Ui> build(AdwApplication* app);
void reload(const std::shared_ptr<Ui>& ui);
void fill_list(const std::shared_ptr<Ui>& ui);
void open_thread(const std::shared_ptr<Ui>& ui, const std::string& number);
void fill_thread(const std::vector<Message>& messages, const std::string& number, GtkBox* box,
                 GtkScrolledWindow* scroller);

// "14:05" for a stamp of today, "31/12" for an older one.
std::string short_time(const std::string& stamp);

} // namespace ui
