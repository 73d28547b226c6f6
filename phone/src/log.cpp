#include "log.hpp"

#include "gobj.hpp"
#include "phone.hpp"
#include "messages.hpp"
#include "records.hpp"

#include <adwaita.h>

namespace phone {

namespace log {

std::string path() { return modem::records::data_file("calls"); }

std::string line(GDateTime* when, std::string_view number, bool incoming, bool answered,
                 std::uint64_t duration) {
    std::string out = modem::messages::stamp(when);
    out += incoming ? "\tin\t" : "\tout\t";
    out += answered ? "1\t" : "0\t";
    out += std::to_string(duration);
    out += '\t';
    // Not escaped: a TAB or line feed in the number (the network's to choose)
    // becomes a space rather than cut the record short or forge another.
    out += modem::messages::stored_number(number);
    out += '\n';
    return out;
}

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view row = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && row.ends_with('\r')) row.remove_suffix(1);
        std::vector<std::string_view> fields;
        for (;;) {
            auto tab = row.find('\t');
            fields.push_back(row.substr(0, tab));
            if (tab == std::string_view::npos) break;
            row.remove_prefix(tab + 1);
        }
        if (fields.size() < 5) continue;
        out.push_back(Entry{.time = std::string(fields[0]),
                            .number = std::string(fields[4]),
                            .incoming = fields[1] == "in",
                            .answered = fields[2] == "1"});
    }
    return out;
}

void add(std::string_view number, bool incoming, bool answered, std::uint64_t duration) {
    modem::messages::DateTime now(g_date_time_new_now_local());
    std::string record = line(now.get(), number, incoming, answered, duration);
    // A log that cannot be written loses this one record; the call itself is over.
    (void)modem::records::append(path(), record);
}

std::vector<Entry> entries() {
    // Line by line, so one damaged record never hides the others.
    std::vector<Entry> out;
    for (const auto& row : modem::records::read(path())) {
        auto one = parse(row);
        out.insert(out.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    }
    return out;
}

} // namespace log

namespace {

GtkWidget* row(const char* title) {
    GtkWidget* r = adw_action_row_new();
    // Numbers are shown as the modem gave them, never read as markup.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(r), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(r), title);
    return r;
}

} // namespace

void fill_recents(const std::shared_ptr<Phone>& phone) {
    gtk_list_box_remove_all(phone->recents);
    auto all = log::entries();
    if (all.empty()) {
        gtk_list_box_append(phone->recents, row("No recent calls"));
        return;
    }
    std::size_t shown = 0;
    for (auto it = all.rbegin(); it != all.rend() && shown < RECENTS_ROWS; ++it, ++shown) {
        GtkWidget* r = row(it->number.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(r), it->time.c_str());
        bool missed = it->incoming && !it->answered;
        const char* icon = !it->incoming  ? "call-outgoing-symbolic"
                           : it->answered ? "call-incoming-symbolic"
                                          : "call-missed-symbolic";
        GtkWidget* image = gtk_image_new_from_icon_name(icon);
        if (missed) {
            gtk_widget_add_css_class(image, "error");
            gtk_widget_add_css_class(r, "error");
        }
        adw_action_row_add_prefix(ADW_ACTION_ROW(r), image);
        GtkWidget* redial = gtk_button_new_from_icon_name("call-start-symbolic");
        gtk_widget_add_css_class(redial, "flat");
        gtk_widget_set_valign(redial, GTK_ALIGN_CENTER);
        tamsel::connect(redial, "clicked", [phone, number = it->number](GtkButton*) {
            gtk_label_set_text(phone->digits, number.c_str());
        });
        adw_action_row_add_suffix(ADW_ACTION_ROW(r), redial);
        gtk_list_box_append(phone->recents, r);
    }
}

} // namespace phone
