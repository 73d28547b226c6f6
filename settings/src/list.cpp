#include "list.hpp"
#include "i18n.hpp"

#include "about.hpp"
#include "airplane.hpp"
#include "battery.hpp"
#include "bluetooth.hpp"
#include "display.hpp"
#include "mobile.hpp"
#include "search.hpp"
#include "sound.hpp"
#include "user_card.hpp"
#include "wallpaper.hpp"
#include "wifi.hpp"

#include <memory>

namespace settings::list {

using tamsel::connect;
using tamsel::Ref;

namespace {

// Pages of their own modules, one line each.
bool has_battery(const Paths& p) {
    return battery::battery(p.power_supply).has_value();
}
std::optional<std::string> battery_summary(const Paths& p) {
    return battery::summary(p.power_supply);
}
GtkWidget* battery_page(const Paths& p) {
    return battery::page(p.power_supply);
}
GtkWidget* display_page(const Paths& p) {
    return display::page(p.backlight);
}
GtkWidget* wallpaper_page(const Paths& p) {
    return wallpaper::page(p.wallpapers);
}
GtkWidget* sound_page(const Paths&) {
    return sound::page();
}

// A refresher queues the read of one row's state; the row changes when the
// answer comes back.
using Refresher = std::function<void(Queue&)>;
using Refreshers = std::vector<Refresher>;

void push(AdwNavigationView* nav, const std::string& title, GtkWidget* body) {
    adw_navigation_view_push(nav, page(title, body));
}

void add_toggle(GtkWidget* row, const Toggle& toggle, const std::shared_ptr<Queue>& queue,
                Refreshers& refreshers) {
    GtkWidget* sw = gtk_switch_new();
    gtk_widget_set_valign(sw, GTK_ALIGN_CENTER);
    // Counts the user's changes: a read queued before one of them is stale.
    auto changes = std::make_shared<unsigned>(0);
    gulong handler = connect(
        sw, "notify::active", [set = toggle.set, queue, changes](GtkSwitch* s, GParamSpec*) {
            ++*changes;
            queue->push([set, on = bool(gtk_switch_get_active(s))] { set(on); }, [] {});
        });
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), sw);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), sw);
    gtk_accessible_update_property(GTK_ACCESSIBLE(sw), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)), -1);
    // A change made elsewhere moves the switch only: running the setter would
    // re-apply the whole state to radios the user did not touch.
    refreshers.push_back([sw, handler, get = toggle.get, changes](Queue& q) {
        q.push(get, [sw, handler, changes, asked = *changes](bool now) {
            if (*changes != asked || gtk_switch_get_active(GTK_SWITCH(sw)) == now) return;
            g_signal_handler_block(sw, handler);
            gtk_switch_set_active(GTK_SWITCH(sw), now);
            g_signal_handler_unblock(sw, handler);
        });
    });
}

void add_page(GtkWidget* row, const Section& section, const Page& kind, AdwNavigationView* nav,
              Refreshers& refreshers) {
    if (kind.summary) {
        // Empty until the first read answers.
        GtkWidget* label = gtk_label_new("");
        gtk_widget_add_css_class(label, "dim-label");
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), label);
        refreshers.push_back([label, summary = kind.summary](Queue& q) {
            q.push(
                [summary] { return summary().value_or(""); },
                [label](std::string text) { gtk_label_set_text(GTK_LABEL(label), text.c_str()); });
        });
    }
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), next_icon());
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), true);
    connect(row, "activated", [nav, title = section.title, body = kind.body](AdwActionRow*) {
        push(nav, title, body());
    });
}

GtkWidget* row_for(const Section& section, AdwNavigationView* nav,
                   const std::shared_ptr<Queue>& queue, Refreshers& refreshers) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), false);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), section.title.c_str());
    GtkWidget* tile = gtk_image_new_from_icon_name(section.icon.c_str());
    gtk_widget_add_css_class(tile, "tile");
    gtk_widget_add_css_class(tile, section.tile.c_str());
    gtk_widget_set_valign(tile, GTK_ALIGN_CENTER);
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), tile);
    if (auto* toggle = std::get_if<Toggle>(&section.kind))
        add_toggle(row, *toggle, queue, refreshers);
    else
        add_page(row, section, std::get<Page>(section.kind), nav, refreshers);
    return row;
}

GtkWidget* boxed_list() {
    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    return list;
}

} // namespace

// The search words are translated as lower-case words separated by spaces.
std::vector<std::vector<Section>> sections(const Paths& paths) {
    std::vector<Section> radios = {
        {_("Airplane Mode"), "airplane-mode-symbolic", "orange",
         C_("search words", "flight radio offline"), Toggle{airplane, set_airplane}},
        {_("Wi-Fi"), "network-wireless-symbolic", "blue",
         C_("search words", "wireless network internet wlan"),
         Page{[] { return std::optional(wifi::summary()); }, wifi::page}},
        {_("Bluetooth"), "bluetooth-active-symbolic", "blue",
         C_("search words", "headphones devices pair"),
         Page{[] { return std::optional(bluetooth::summary()); }, bluetooth::page}},
    };
    radios.push_back({_("Mobile Service"), "network-cellular-signal-excellent-symbolic", "green",
                      C_("search words", "cellular data sim carrier lte"),
                      Page{nullptr, mobile::page}, mobile::available});
    if (has_battery(paths))
        radios.push_back({_("Battery"), "battery-full-symbolic", "green",
                          C_("search words", "power charge charging"),
                          Page{[paths] { return battery_summary(paths); },
                               [paths] { return battery_page(paths); }}});
    return {
        radios,
        {
            {_("Display & Brightness"), "display-brightness-symbolic", "blue",
             C_("search words", "screen brightness dark"),
             Page{nullptr, [paths] { return display_page(paths); }}},
            {_("Wallpaper"), "preferences-desktop-wallpaper-symbolic", "purple",
             C_("search words", "background picture home lock"),
             Page{nullptr, [paths] { return wallpaper_page(paths); }}},
            {_("Sound"), "audio-volume-high-symbolic", "pink",
             C_("search words", "volume speaker microphone audio"),
             Page{nullptr, [paths] { return sound_page(paths); }}},
        },
        {
            {_("General"), "emblem-system-symbolic", "gray",
             C_("search words", "about software version memory storage device"),
             Page{nullptr, [paths] { return about::page(paths); }}},
        },
    };
}

// Icons are looked up on the main loop while the first frame is laid out, and
// the first lookup reads the icon theme's index files, the others waiting for
// it. Those lookups ask the theme to read each image from its SVG file on a
// thread; the frame paints them from what was read. Looked up here first, the
// same way (the theme keeps an image per list of names, size and flags), on a
// thread of their own as soon as the display is open, the window's icons are
// read well before the frame needs them, once (the theme takes lookups from
// any thread and reads an image only once). The window is shown after the
// theme's own restyle (see main.cpp): a restyle in between would have the
// paint look every icon up again without preloading, and read it then, on
// the main loop.
void warm_icons(const Paths& paths) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    int scale = 1;
    if (auto monitor = Ref<GdkMonitor>::adopt(
            static_cast<GdkMonitor*>(g_list_model_get_item(gdk_display_get_monitors(display), 0))))
        scale = gdk_monitor_get_scale_factor(monitor.get());
    // At the sizes the window shows them: 16 by default, 18 in a tile (.tile
    // in the style sheet). Besides the rows': the search field's, and the
    // header bar's window buttons, whose names come with the generic
    // fallbacks (the theme keeps an image per list of names).
    struct Icon {
        std::string name;
        int size;
        bool fallbacks = false;
    };
    std::vector<Icon> icons{{"go-next-symbolic", 16},
                            {"system-search-symbolic", 16},
                            {"edit-clear-symbolic", 16},
                            {"window-minimize-symbolic", 16, true},
                            {"window-maximize-symbolic", 16, true},
                            {"window-close-symbolic", 16, true}};
    for (auto& group : sections(paths))
        for (auto& section : group) icons.push_back({section.icon, 18});
    detach([theme = Ref<GtkIconTheme>::share(gtk_icon_theme_get_for_display(display)),
            icons = std::move(icons), scale] {
        for (auto& [name, size, fallbacks] : icons) {
            auto icon =
                Ref<GIcon>::adopt(fallbacks ? g_themed_icon_new_with_default_fallbacks(name.c_str())
                                            : g_themed_icon_new(name.c_str()));
            Ref<GtkIconPaintable>::adopt(gtk_icon_theme_lookup_by_gicon(
                theme.get(), icon.get(), size, scale, GTK_TEXT_DIR_LTR, GTK_ICON_LOOKUP_PRELOAD));
        }
    });
}

namespace {

// What the refresh and the rows joining late share, on the main thread.
struct Listing {
    std::shared_ptr<Queue> queue;
    Refreshers refreshers;
    std::shared_ptr<Search> search;
    bool reading = false;                               // a refresh round is under way
    bool started = false;                               // the first frame is on screen
    std::vector<std::move_only_function<void()>> first; // what waits for it
};

// Queues a read of every status, in list order, unless one is still under
// way: its answers are on their way.
void refresh(const std::shared_ptr<Listing>& l) {
    if (l->reading || !l->started) return;
    l->reading = true;
    for (auto& refresher : l->refreshers) refresher(*l->queue);
    l->queue->push([] {}, [l] { l->reading = false; });
}

// Runs what waits for the first frame once the list has been painted, so
// that no command competes with getting the window on screen.
void after_first_frame(const std::shared_ptr<Listing>& l, GtkWidget* box) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(box);
    auto start = [l] {
        if (l->started) return;
        l->started = true;
        for (auto& job : l->first) job();
        l->first.clear();
        refresh(l);
    };
    if (!clock) {
        start();
        return;
    }
    auto handler = std::make_shared<gulong>(0);
    *handler = connect(clock, "after-paint", [start, handler](GdkFrameClock* c) {
        g_signal_handler_disconnect(c, *handler);
        on_main(start);
    });
}

} // namespace

GtkWidget* page_content(AdwNavigationView* nav, AdwHeaderBar* header, const Paths& paths) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
    gtk_widget_add_css_class(box, "settings-list");

    GtkWidget* title = gtk_label_new(_("Settings"));
    gtk_widget_add_css_class(title, "large-title");
    gtk_widget_set_halign(title, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(box), title);

    GtkWidget* card = boxed_list();
    gtk_list_box_append(GTK_LIST_BOX(card), user_card(nav, paths));
    gtk_box_append(GTK_BOX(box), card);

    auto listing = std::make_shared<Listing>();
    listing->queue = std::make_shared<Queue>(box);
    listing->search = std::make_shared<Search>(
        std::vector{Ref<GtkWidget>::share(title), Ref<GtkWidget>::share(card)}, box);

    // Nothing waits for a command before the window shows: rows that exist
    // only with their hardware join the list when the test answers, and the
    // status texts fill in as their reads answer.
    for (auto& group : sections(paths)) {
        GtkWidget* list = boxed_list();
        int position = 0;
        for (auto& section : group) {
            if (!section.shown) {
                GtkWidget* row = row_for(section, nav, listing->queue, listing->refreshers);
                gtk_list_box_append(GTK_LIST_BOX(list), row);
                listing->search->add({search_text(section), Ref<GtkWidget>::share(row),
                                      Ref<GtkWidget>::share(list)});
                ++position;
                continue;
            }
            // Usually absent: the row is made only once its test finds it.
            listing->first.push_back([listing, section, nav, list = Ref<GtkWidget>::share(list),
                                      position, at = listing->search->size()] {
                listing->queue->push(
                    section.shown, [listing, section, nav, list, position, at](bool yes) {
                        if (!yes) return;
                        GtkWidget* row = row_for(section, nav, listing->queue, listing->refreshers);
                        gtk_list_box_insert(GTK_LIST_BOX(list.get()), row, position);
                        listing->search->insert(
                            at, {search_text(section), Ref<GtkWidget>::share(row), list});
                    });
            });
        }
        gtk_box_append(GTK_BOX(box), list);
    }

    // Status texts are read only while the list is on screen, and at once
    // when it comes back from under a page.
    tamsel::add_timeout_seconds(3, [box = Ref<GtkWidget>::share(box), listing] {
        if (gtk_widget_get_mapped(box.get())) refresh(listing);
        return true;
    });
    connect(box, "map", [listing](GtkWidget* b) {
        if (listing->started)
            refresh(listing);
        else
            after_first_frame(listing, b);
    });

    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 640);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);

    adw_header_bar_set_show_title(header, false);
    connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled)), "value-changed",
            [header = Ref<AdwHeaderBar>::share(header)](GtkAdjustment* adj) {
                adw_header_bar_set_show_title(header.get(), gtk_adjustment_get_value(adj) > 40.0);
            });

    return with_search_bar(scrolled, listing->search);
}

} // namespace settings::list
