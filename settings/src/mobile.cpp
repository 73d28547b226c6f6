#include "mobile.hpp"
#include "shell.hpp"

namespace settings::mobile {
bool available() { return false; }
GtkWidget* page() { return adw_preferences_page_new(); }
} // namespace settings::mobile
