// The dial pad and the user's actions on calls.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace phone {

struct Phone;

// `text` without its last character (not byte).
std::string erase_last(const std::string& text);

namespace keypad {

GtkWidget* page(const std::shared_ptr<Phone>& phone);

// A key: its tone to the active call, if any, and its text to the digits.
void press(const std::shared_ptr<Phone>& phone, const std::string& key);

// Calls the typed number; with nothing typed, fills in the last number called.
void dial(const std::shared_ptr<Phone>& phone);

void erase(const std::shared_ptr<Phone>& phone);

// Accepts the first ringing call.
void answer(const std::shared_ptr<Phone>& phone);

// Hangs up every call the modem last reported.
void hangup_all(const std::shared_ptr<Phone>& phone);

} // namespace keypad
} // namespace phone
