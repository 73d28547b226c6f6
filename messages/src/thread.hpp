// The thread page: the bubbles of one number's messages, in store order, and
// the entry that writes to it.
#pragma once

#include "conversations.hpp"
#include "gobj.hpp"

#include <adwaita.h>

#include <memory>
#include <string>
#include <vector>

namespace ui {

struct Ui;

// The conversation on screen: its number, the model of its bubbles (one item
// per message, in store order) and the list that shows them.
struct Open {
    std::string number;
    tamsel::Ref<GListStore> bubbles;
    tamsel::Ref<GtkListView> view;
};

void open_thread(const std::shared_ptr<Ui>& ui, const std::string& number);
void fill_thread(const std::shared_ptr<Ui>& ui);
// The messages at `added` that belong to the open conversation join it.
void add_to_thread(Ui& ui, const std::vector<guint>& added);

// How a bubble is read out: who wrote it, when, and the text.
std::string bubble_label(const Message& m);

} // namespace ui
