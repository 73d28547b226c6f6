// Writing: the new-conversation page and the send action of a thread page.
#pragma once

#include "app.hpp"
#include "i18n.hpp"

#include <string>
#include <string_view>

namespace ui {

// What the message entry of a thread page shows while it is empty.
inline constexpr const char* MESSAGE_HINT = N_("Message");

// Pushes the "New Message" page that asks for a number.
void open_new(const std::shared_ptr<Ui>& ui);

// Sends the entry's text to `number`; the entry is locked while it goes out.
void send(const std::shared_ptr<Ui>& ui, const std::string& number, GtkEntry* entry);

// An error as a person reads it: without the D-Bus error name that a remote
// error text starts with.
std::string readable_error(const std::string& error);

// `text` without any character of the Unicode White_Space property.
std::string strip_white_space(std::string_view text);
bool only_white_space(std::string_view text);

} // namespace ui
