#include "compose.hpp"

#include "sms.hpp"

#include <algorithm>
#include <iterator>

namespace ui {

using tamsel::Ref;

namespace {

// The characters with the Unicode White_Space property.
bool white_space(gunichar c) {
    static constexpr gunichar single[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return (c >= 0x2000 && c <= 0x200A) || std::ranges::find(single, c) != std::end(single);
}

template <typename F>
void each_char(std::string_view text, F f) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        f(g_utf8_get_char_validated(p, next - p), std::string_view(p, next - p));
        p = next;
    }
}

// The line under the entry of a thread page that tells why a send failed.
GtkWidget* send_status(GtkWidget* entry) {
    GtkWidget* bar = gtk_widget_get_parent(entry);
    GtkWidget* bottom = bar ? gtk_widget_get_parent(bar) : nullptr;
    GtkWidget* status = bottom ? gtk_widget_get_last_child(bottom) : nullptr;
    return status && GTK_IS_LABEL(status) ? status : nullptr;
}

void next(const std::shared_ptr<Ui>& ui, GtkEntry* entry) {
    std::string number = strip_white_space(gtk_editable_get_text(GTK_EDITABLE(entry)));
    if (number.empty()) return;
    // The thread takes this page's place: back leads to the list.
    open_thread(ui, number);
}

} // namespace

std::string readable_error(const std::string& error) {
    // "GDBus.Error:org.example.Name: text" as GDBus words a remote error.
    constexpr std::string_view prefix = "GDBus.Error:";
    if (!error.starts_with(prefix)) return error;
    size_t colon = error.find(": ", prefix.size());
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

std::string strip_white_space(std::string_view text) {
    std::string out;
    each_char(text, [&out](gunichar c, std::string_view bytes) {
        if (!white_space(c)) out.append(bytes);
    });
    return out;
}

bool only_white_space(std::string_view text) {
    bool only = true;
    each_char(text, [&only](gunichar c, std::string_view) { only = only && white_space(c); });
    return only;
}

void open_new(const std::shared_ptr<Ui>& ui) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), _("Phone number"));
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PHONE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Phone number"), -1);

    GtkWidget* button = gtk_button_new_with_label(_("Next"));
    gtk_widget_add_css_class(button, "suggested-action");
    gtk_widget_add_css_class(button, "pill");

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_margin_top(box, 24);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_box_append(GTK_BOX(box), button);

    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
    // A number and a button need no more than a phone's width.
    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 480);
    gtk_widget_set_valign(clamp, GTK_ALIGN_START);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), clamp);

    tamsel::connect(entry, "activate", [ui](GtkEntry* e) { next(ui, e); });
    tamsel::connect(button, "clicked",
                    [ui, entry = GTK_ENTRY(entry)](GtkButton*) { next(ui, entry); });

    show_page(ui, adw_navigation_page_new(view, _("New Message")));
    gtk_widget_grab_focus(entry);
}

void send(const std::shared_ptr<Ui>& ui, const std::string& number, GtkEntry* entry) {
    std::string text = gtk_editable_get_text(GTK_EDITABLE(entry));
    if (text.empty() || only_white_space(text)) return;
    gtk_widget_set_sensitive(GTK_WIDGET(entry), FALSE);
    modem::spawn(modem::send_sms(number, text), [ui, entry = Ref<GtkEntry>::share(entry)](
                                                    modem::Result<void> sent) {
        GtkWidget* widget = GTK_WIDGET(entry.get());
        gtk_widget_set_sensitive(widget, TRUE);
        GtkWidget* status = send_status(widget);
        // Locking the entry took its focus; give it back for the
        // next message if the page is still on screen.
        if (gtk_widget_get_mapped(widget)) gtk_widget_grab_focus(widget);
        if (sent) {
            gtk_editable_set_text(GTK_EDITABLE(entry.get()), "");
            // An earlier failure must not stay on show in the
            // emptied entry.
            gtk_entry_set_placeholder_text(entry.get(), _(MESSAGE_HINT));
            if (status) gtk_widget_set_visible(status, FALSE);
            reload(ui);
        } else {
            gtk_entry_set_placeholder_text(entry.get(),
                                           tamsel::fill(_("Not sent: %s"), sent.error()).c_str());
            // The placeholder shows only in an empty entry, and the text stays
            // for a retry: say it at once, below the entry.
            std::string shown = tamsel::fill(_("Not sent: %s"), readable_error(sent.error()));
            if (status) {
                gtk_label_set_text(GTK_LABEL(status), shown.c_str());
                gtk_widget_set_visible(status, TRUE);
                gtk_accessible_announce(GTK_ACCESSIBLE(status), shown.c_str(),
                                        GTK_ACCESSIBLE_ANNOUNCEMENT_PRIORITY_HIGH);
            }
        }
    });
}

} // namespace ui
