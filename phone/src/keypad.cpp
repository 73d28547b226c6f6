#include "keypad.hpp"

#include "log.hpp"
#include "phone.hpp"

#include "gobj.hpp"

namespace phone {

using tamsel::connect;

std::string erase_last(const std::string& text) {
    if (text.empty()) return text;
    const char* begin = text.c_str();
    const char* last = g_utf8_find_prev_char(begin, begin + text.size());
    return std::string(begin, last ? last : begin);
}

namespace keypad {

namespace {

struct Key {
    const char* text;
    const char* letters;
};

constexpr Key KEYS[] = {{"1", nullptr}, {"2", "ABC"},   {"3", "DEF"},  {"4", "GHI"},
                        {"5", "JKL"},   {"6", "MNO"},   {"7", "PQRS"}, {"8", "TUV"},
                        {"9", "WXYZ"},  {"*", nullptr}, {"0", "+"},    {"#", nullptr}};

GtkWidget* key_button(const Key& key) {
    GtkWidget* button = gtk_button_new();
    gtk_widget_add_css_class(button, "key");
    gtk_widget_set_size_request(button, 76, 76);
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), gtk_label_new(key.text));
    if (key.letters) {
        GtkWidget* letters = gtk_label_new(key.letters);
        gtk_widget_add_css_class(letters, "key-letters");
        gtk_box_append(GTK_BOX(box), letters);
    }
    gtk_button_set_child(GTK_BUTTON(button), box);
    return button;
}

} // namespace

GtkWidget* page(const std::shared_ptr<Phone>& phone) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(page, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(page, 24);

    phone->digits = GTK_LABEL(gtk_label_new(""));
    gtk_widget_add_css_class(GTK_WIDGET(phone->digits), "digits");
    gtk_widget_set_size_request(GTK_WIDGET(phone->digits), -1, 64);
    gtk_label_set_ellipsize(phone->digits, PANGO_ELLIPSIZE_START);
    gtk_box_append(GTK_BOX(page), GTK_WIDGET(phone->digits));

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 16);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 28);
    gtk_widget_set_halign(grid, GTK_ALIGN_CENTER);
    for (int i = 0; i < int(std::size(KEYS)); ++i) {
        GtkWidget* button = key_button(KEYS[i]);
        connect(button, "clicked",
                [phone, text = std::string(KEYS[i].text)](GtkButton*) { press(phone, text); });
        gtk_grid_attach(GTK_GRID(grid), button, i % 3, i / 3, 1, 1);
    }
    gtk_box_append(GTK_BOX(page), grid);

    GtkWidget* bottom = gtk_center_box_new();
    gtk_widget_set_margin_start(bottom, 48);
    gtk_widget_set_margin_end(bottom, 48);
    GtkWidget* call = gtk_button_new_from_icon_name("call-start-symbolic");
    gtk_accessible_update_property(GTK_ACCESSIBLE(call), GTK_ACCESSIBLE_PROPERTY_LABEL, "Call", -1);
    gtk_widget_add_css_class(call, "round");
    gtk_widget_add_css_class(call, "green");
    connect(call, "clicked", [phone](GtkButton*) { dial(phone); });
    GtkWidget* back = gtk_button_new_from_icon_name("edit-clear-symbolic");
    gtk_accessible_update_property(GTK_ACCESSIBLE(back), GTK_ACCESSIBLE_PROPERTY_LABEL, "Erase", -1);
    gtk_widget_add_css_class(back, "flat");
    connect(back, "clicked", [phone](GtkButton*) { erase(phone); });
    gtk_center_box_set_center_widget(GTK_CENTER_BOX(bottom), call);
    gtk_center_box_set_end_widget(GTK_CENTER_BOX(bottom), back);
    gtk_box_append(GTK_BOX(page), bottom);
    return page;
}

void press(const std::shared_ptr<Phone>& phone, const std::string& key) {
    for (auto& c : phone->calls) {
        if (c.state == "active") {
            modem::spawn(modem::dtmf(c.path, key), [](modem::Result<void>) {});
            break;
        }
    }
    std::string digits = gtk_label_get_text(phone->digits);
    gtk_label_set_text(phone->digits, (digits + key).c_str());
}

void dial(const std::shared_ptr<Phone>& phone) {
    std::string number = gtk_label_get_text(phone->digits);
    if (number.empty()) {
        auto all = log::entries();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (!it->incoming) {
                gtk_label_set_text(phone->digits, it->number.c_str());
                break;
            }
        }
        return;
    }
    gtk_label_set_text(phone->who, number.c_str());
    gtk_label_set_text(phone->status, "Calling…");
    set_buttons(*phone, false);
    gtk_stack_set_visible_child_name(phone->stack, "call");
    modem::spawn(modem::dial(number), [phone](modem::Result<void> r) {
        if (!r) gtk_label_set_text(phone->status, ("Call failed: " + r.error()).c_str());
    });
}

void erase(const std::shared_ptr<Phone>& phone) {
    gtk_label_set_text(phone->digits, erase_last(gtk_label_get_text(phone->digits)).c_str());
}

void answer(const std::shared_ptr<Phone>& phone) {
    for (auto& c : phone->calls) {
        if (c.state == "waiting" || c.state == "incoming") {
            modem::spawn(modem::answer(c.path), [](modem::Result<void>) {});
            return;
        }
    }
}

void hangup_all(const std::shared_ptr<Phone>& phone) {
    auto calls = phone->calls;
    for (auto& c : calls)
        modem::spawn(modem::hangup(c.path), [](modem::Result<void>) {});
}

} // namespace keypad
} // namespace phone
