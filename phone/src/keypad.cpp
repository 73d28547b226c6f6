#include "keypad.hpp"
#include "i18n.hpp"

#include "calls.hpp"
#include "log.hpp"
#include "phone.hpp"

#include "gobj.hpp"

#include <adwaita.h>

#include <string_view>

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

void name(GtkWidget* w, const char* text) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, text, -1);
}

GtkWidget* key_button(const Key& key) {
    GtkWidget* button = gtk_button_new();
    name(button, key.text);
    g_object_set_data(G_OBJECT(button), "key", const_cast<char*>(key.text));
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
    gtk_widget_add_css_class(call, "round");
    gtk_widget_add_css_class(call, "green");
    name(call, _("Call"));
    gtk_widget_set_tooltip_text(call, _("Call"));
    connect(call, "clicked", [phone](GtkButton*) { dial(phone); });
    // During a call the call button's place is the call's hang-up.
    GtkWidget* hang_up = gtk_button_new_from_icon_name("call-stop-symbolic");
    gtk_widget_add_css_class(hang_up, "round");
    gtk_widget_add_css_class(hang_up, "red");
    name(hang_up, _("Hang Up"));
    gtk_widget_set_tooltip_text(hang_up, _("Hang Up"));
    gtk_widget_set_visible(hang_up, FALSE);
    connect(hang_up, "clicked", [phone](GtkButton*) { calls::hangup_all(phone); });
    GtkWidget* center = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_append(GTK_BOX(center), call);
    gtk_box_append(GTK_BOX(center), hang_up);
    GtkWidget* back = gtk_button_new_from_icon_name("edit-clear-symbolic");
    gtk_widget_add_css_class(back, "flat");
    name(back, _("Erase"));
    gtk_widget_set_tooltip_text(back, _("Erase"));
    gtk_widget_set_valign(back, GTK_ALIGN_CENTER);
    connect(back, "clicked", [phone](GtkButton*) { erase(phone); });
    gtk_center_box_set_center_widget(GTK_CENTER_BOX(bottom), center);
    gtk_center_box_set_end_widget(GTK_CENTER_BOX(bottom), back);
    gtk_box_append(GTK_BOX(page), bottom);
    phone->call = call;
    phone->keypad_hang_up = hang_up;
    phone->erase = back;
    return page;
}

namespace {

bool showing_keypad(const Phone& p) {
    const char* page = gtk_stack_get_visible_child_name(p.stack);
    const char* view = adw_view_stack_get_visible_child_name(ADW_VIEW_STACK(p.views));
    return page && view && std::string_view(page) == "main" && std::string_view(view) == "keypad";
}

const char* typed(guint keyval) {
    switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        return "0";
    case GDK_KEY_1:
    case GDK_KEY_KP_1:
        return "1";
    case GDK_KEY_2:
    case GDK_KEY_KP_2:
        return "2";
    case GDK_KEY_3:
    case GDK_KEY_KP_3:
        return "3";
    case GDK_KEY_4:
    case GDK_KEY_KP_4:
        return "4";
    case GDK_KEY_5:
    case GDK_KEY_KP_5:
        return "5";
    case GDK_KEY_6:
    case GDK_KEY_KP_6:
        return "6";
    case GDK_KEY_7:
    case GDK_KEY_KP_7:
        return "7";
    case GDK_KEY_8:
    case GDK_KEY_KP_8:
        return "8";
    case GDK_KEY_9:
    case GDK_KEY_KP_9:
        return "9";
    case GDK_KEY_asterisk:
    case GDK_KEY_KP_Multiply:
        return "*";
    case GDK_KEY_numbersign:
        return "#";
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
        return "+";
    default:
        return nullptr;
    }
}

} // namespace

bool key(const std::shared_ptr<Phone>& phone, guint keyval, GdkModifierType state) {
    Phone& p = *phone;
    const char* page = gtk_stack_get_visible_child_name(p.stack);
    bool alt_left = (state & GDK_ALT_MASK) && keyval == GDK_KEY_Left;
    if (keyval == GDK_KEY_Escape || alt_left) {
        if (page && std::string_view(page) == "main" && p.in_call) {
            gtk_stack_set_visible_child_name(p.stack, "call");
            return true;
        }
        if (page && std::string_view(page) == "call" && p.calls.empty()) {
            close_call_page(p);
            return true;
        }
        return false;
    }
    if (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)) return false;
    if (!showing_keypad(p)) return false;
    if (const char* text = typed(keyval)) {
        // "+" is no key of the pad and has no tone.
        if (std::string_view(text) == "+") {
            std::string digits = gtk_label_get_text(p.digits);
            gtk_label_set_text(p.digits, (digits + text).c_str());
        } else {
            press(phone, text);
        }
        return true;
    }
    if (keyval == GDK_KEY_BackSpace) {
        erase(phone);
        return true;
    }
    if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter) {
        // Enter on another button (Erase, a Recents row's call) is that button's.
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(p.window));
        if (focus && GTK_IS_BUTTON(focus) && !g_object_get_data(G_OBJECT(focus), "key") &&
            focus != p.call)
            return false;
        if (!p.in_call) dial(phone);
        return true;
    }
    return false;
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
    // One call at a time: the keypad of a call places none.
    if (phone->in_call || !phone->calls.empty()) return;
    std::string number = gtk_label_get_text(phone->digits);
    if (number.empty()) {
        fill_recents(phone);
        if (auto& last = phone->recent_calls.last_outgoing)
            gtk_label_set_text(phone->digits, last->c_str());
        return;
    }
    gtk_label_set_text(phone->who, number.c_str());
    gtk_label_set_text(phone->status, _("Calling…"));
    set_buttons(*phone, false);
    set_in_call(*phone, true);
    gtk_stack_set_visible_child_name(phone->stack, "call");
    modem::spawn(modem::dial(number), [phone](modem::Result<void> r) {
        if (r) return;
        gtk_label_set_text(phone->status, tamsel::fill(_("Call failed: %s"), r.error()).c_str());
        // Nothing to hang up: the red button takes the user back to the
        // dial pad, where the number still stands.
        if (phone->calls.empty() && !phone->current) {
            set_in_call(*phone, false);
            gtk_accessible_update_property(GTK_ACCESSIBLE(phone->hang_up),
                                           GTK_ACCESSIBLE_PROPERTY_LABEL, _("Close"), -1);
            gtk_widget_set_tooltip_text(phone->hang_up, _("Close"));
        }
    });
}

void erase(const std::shared_ptr<Phone>& phone) {
    gtk_label_set_text(phone->digits, erase_last(gtk_label_get_text(phone->digits)).c_str());
}

} // namespace keypad
} // namespace phone
