// The dial pad: keys, typing, dialing.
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

// A key typed on the keyboard: digits, "*", "#" and "+" on the dial pad,
// Backspace erases, Enter dials; Escape and Alt+Left leave the keypad of a
// call for its call page, and a call page without a call for the dial pad.
// Tells whether the key was taken.
bool key(const std::shared_ptr<Phone>& phone, guint keyval, GdkModifierType state);

} // namespace keypad
} // namespace phone
