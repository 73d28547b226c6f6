// The user card at the top of the main list: the user's name and avatar,
// opening the General page.
#pragma once

#include "shell.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace settings::list {

// The name on the user card, from USER (if any) and the password file's text.
std::string display_name(const std::optional<std::string>& user, std::string_view passwd);

// The user card's row; activating it pushes the General page.
GtkWidget* user_card(AdwNavigationView* nav, const Paths& paths);

} // namespace settings::list
