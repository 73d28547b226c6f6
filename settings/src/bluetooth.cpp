#include "bluetooth.hpp"
#include "shell.hpp"

namespace settings::bluetooth {
std::string summary() { return "Unavailable"; }
GtkWidget* page() { return adw_preferences_page_new(); }
} // namespace settings::bluetooth
