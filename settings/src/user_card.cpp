#include "user_card.hpp"
#include "i18n.hpp"

#include "about.hpp"
#include "files.hpp"

#include "gobj.hpp"

#include <vector>

namespace settings::list {

using tamsel::connect;

namespace {

bool blank_text(std::string_view text) {
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
        if (!g_unichar_isspace(g_utf8_get_char(p))) return false;
    return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

} // namespace

std::string display_name(const std::optional<std::string>& user, std::string_view passwd) {
    std::string name = user.value_or("");
    for (auto line : lines(passwd)) {
        auto fields = split(line, ':');
        if (fields[0] != name) continue;
        if (fields.size() >= 5) {
            auto comment = fields[4].substr(0, fields[4].find(','));
            if (!blank_text(comment)) return std::string(comment);
        }
        break;
    }
    if (name.empty()) return _("User");
    const char* rest = g_utf8_next_char(name.c_str());
    tamsel::GStr first(g_utf8_strup(name.c_str(), rest - name.c_str()));
    return first.str() + rest;
}

GtkWidget* user_card(AdwNavigationView* nav, const Paths& paths) {
    std::optional<std::string> user;
    if (const char* u = g_getenv("USER"); u && g_utf8_validate(u, -1, nullptr)) user = u;
    // An unreadable or non-UTF-8 password file reads as empty: the name
    // then comes from USER alone.
    std::string name =
        display_name(user, paths.passwd.empty() ? "" : files::read(paths.passwd).value_or(""));

    GtkWidget* avatar = adw_avatar_new(56, name.c_str(), true);
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), false);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), name.c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), _("Device, software and more"));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
    gtk_widget_add_css_class(row, "user");
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), avatar);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), next_icon());
    connect(row, "activated", [nav, paths](AdwActionRow*) {
        adw_navigation_view_push(nav, page(_("General"), about::page(paths)));
    });
    return row;
}

} // namespace settings::list
