#include "wifi.hpp"
#include "shell.hpp"

namespace settings::wifi {
std::string summary() { return "Off"; }
GtkWidget* page() { return adw_preferences_page_new(); }
} // namespace settings::wifi
