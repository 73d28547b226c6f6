// The conversation list: the store as read, and one row per number with its
// newest message, the most recent conversation first.
#pragma once

#include "gobj.hpp"
#include "messages.hpp"

#include <adwaita.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

using modem::messages::Message;

struct Ui;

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

// The conversations of `messages`, each as the position of its last message,
// the most recently stored first.
std::vector<size_t> conversations(const std::vector<Message>& messages);
std::vector<size_t> conversations(const Records& messages);

// The lists' models hold items that each stand for a position in the store.
GType item_type();
guint position(gpointer item);
// Replaces the whole content of `store` by one item per position, in one
// change, so a list of any length is redrawn once.
void set_items(GListStore* store, const std::vector<guint>& positions);
void append_item(GListStore* store, guint position);

// The page of the list, with its model; fills in the list's parts of `ui`.
AdwNavigationPage* list_page(const std::shared_ptr<Ui>& ui);
// The list shows the first `rows` conversations.
void attach_model(Ui& ui, guint rows);
void fill_list(const std::shared_ptr<Ui>& ui);
// Moves the conversations of the messages at `added` to the top, one by one.
void raise_conversations(Ui& ui, const std::vector<guint>& added);

// "14:05" for a stamp of today, "31/12" for an older one.
std::string short_time(const std::string& stamp);

} // namespace ui
