#include "app.hpp"

#include "compose.hpp"
#include "i18n.hpp"

#include <algorithm>
#include <utility>

namespace ui {

using tamsel::Ref;

const char* const STYLE = "\n"
                          ".bubble { padding: 8px 12px; border-radius: 18px; }\n"
                          ".bubble.in { background: alpha(@window_fg_color, 0.12); }\n"
                          ".bubble.out { background: #0a84ff; color: white; }\n"
                          ".preview { font-size: 13px; }\n"
                          ".stamp { font-size: 11px; }\n";

namespace {

// More new messages than this at once and the list is rebuilt in one go
// instead of moved row by row.
constexpr size_t MOVE_LIMIT = 64;

} // namespace

void reload(const std::shared_ptr<Ui>& ui) {
    modem::messages::Follower::Change change = ui->follower.read();
    bool rebuild = change.reset || change.dropped > 0 ||
                   std::ranges::count(change.records, '\n') > static_cast<long>(MOVE_LIMIT);
    if (change.reset) {
        ui->messages.clear();
        ui->threads.clear();
    }
    for (size_t i = 0; i < change.dropped && !ui->messages.empty(); ++i) {
        auto thread = ui->threads.find(std::string(ui->messages.number(ui->messages.size() - 1)));
        if (thread != ui->threads.end()) {
            thread->second.pop_back();
            if (thread->second.empty()) ui->threads.erase(thread);
        }
        ui->messages.pop_back();
    }
    if (!rebuild && change.records.empty()) return;

    auto first = static_cast<guint>(ui->messages.size());
    ui->messages.append(change.records);
    std::vector<guint> added;
    std::string number;
    for (auto p = first; p < ui->messages.size(); ++p) {
        number = ui->messages.number(p);
        ui->threads[number].push_back(p);
        added.push_back(p);
    }

    if (rebuild) {
        fill_list(ui);
        fill_thread(ui);
        return;
    }
    raise_conversations(*ui, added);
    add_to_thread(*ui, added);
}

void show_page(const std::shared_ptr<Ui>& ui, AdwNavigationPage* page) {
    // The thread on show, if any, goes with its page.
    ui->open.reset();
    adw_navigation_split_view_set_content(ui->split.get(), page);
    adw_navigation_split_view_set_show_content(ui->split.get(), TRUE);
}

void show_list(const std::shared_ptr<Ui>& ui) {
    adw_navigation_split_view_set_show_content(ui->split.get(), FALSE);
}

AdwNavigationPage* current_page(const Ui& ui) {
    AdwNavigationSplitView* split = ui.split.get();
    return adw_navigation_split_view_get_show_content(split)
               ? adw_navigation_split_view_get_content(split)
               : adw_navigation_split_view_get_sidebar(split);
}

GtkWidget* scrolled(GtkWidget* child) {
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), child);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    return scroller;
}

// How long store events gather before the window is redrawn for them.
constexpr guint RELOAD_DELAY_MS = 50;

namespace {

// A window action, with its shortcut set on the application.
template <typename F>
void add_action(GtkWidget* window, const char* name, const char* accel, F f) {
    auto action = Ref<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
    tamsel::connect(action.get(), "activate",
                    [f = std::move(f)](GSimpleAction*, GVariant*) { f(); });
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action.get()));
    const char* accels[] = {accel, nullptr};
    std::string detailed = std::string("win.") + name;
    gtk_application_set_accels_for_action(gtk_window_get_application(GTK_WINDOW(window)),
                                          detailed.c_str(), accels);
}

// Rows enough to fill the first screen of a tall phone.
constexpr guint FIRST_ROWS = 24;

} // namespace

std::shared_ptr<Ui> build(AdwApplication* app) {
    auto ui = std::make_shared<Ui>();
    AdwNavigationPage* root = list_page(ui);
    std::weak_ptr<Ui> weak = ui;

    // Beside the list on a wide window while no conversation is open.
    GtkWidget* unchosen = adw_status_page_new();
    g_object_set(unchosen, "icon-name", "mail-send-symbolic", "title",
                 _("No Conversation Selected"), "description",
                 _("Choose a conversation, or write a new message"), "vexpand", TRUE, nullptr);
    GtkWidget* unchosen_view = adw_toolbar_view_new();
    GtkWidget* unchosen_header = adw_header_bar_new();
    adw_header_bar_set_show_title(ADW_HEADER_BAR(unchosen_header), FALSE);
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(unchosen_view), unchosen_header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(unchosen_view), unchosen);
    // Ours, so it lives on while another page takes its place.
    auto placeholder = Ref<AdwNavigationPage>::adopt(ADW_NAVIGATION_PAGE(g_object_ref_sink(
        adw_navigation_page_new_with_tag(unchosen_view, _("Messages"), "unchosen"))));

    GtkWidget* split = adw_navigation_split_view_new();
    adw_navigation_split_view_set_sidebar(ADW_NAVIGATION_SPLIT_VIEW(split), root);
    adw_navigation_split_view_set_content(ADW_NAVIGATION_SPLIT_VIEW(split), placeholder.get());
    adw_navigation_split_view_set_sidebar_width_fraction(ADW_NAVIGATION_SPLIT_VIEW(split), 0.35);
    adw_navigation_split_view_set_min_sidebar_width(ADW_NAVIGATION_SPLIT_VIEW(split), 260);
    adw_navigation_split_view_set_max_sidebar_width(ADW_NAVIGATION_SPLIT_VIEW(split), 380);
    // Back to the list (back button, Escape, gesture, show_list): no thread
    // is on screen any more, and the placeholder takes the page's place. On
    // a narrow window that waits until the page has slid away.
    auto unshow = [weak, placeholder](AdwNavigationSplitView* split_view) {
        if (adw_navigation_split_view_get_show_content(split_view)) return;
        if (auto shown = weak.lock()) shown->open.reset();
        AdwNavigationPage* page = adw_navigation_split_view_get_content(split_view);
        if (page == placeholder.get()) return;
        if (!adw_navigation_split_view_get_collapsed(split_view) ||
            !gtk_widget_get_mapped(GTK_WIDGET(page))) {
            adw_navigation_split_view_set_content(split_view, placeholder.get());
            return;
        }
        auto handler = std::make_shared<gulong>(0);
        auto hidden = [weak, placeholder, handler](AdwNavigationPage* gone) {
            // Once; what the handler holds is taken along first.
            auto idle = [weak, placeholder, gone_page = Ref<AdwNavigationPage>::share(gone)] {
                auto shown = weak.lock();
                if (!shown) return false;
                AdwNavigationSplitView* current = shown->split.get();
                if (adw_navigation_split_view_get_content(current) == gone_page.get() &&
                    !adw_navigation_split_view_get_show_content(current))
                    adw_navigation_split_view_set_content(current, placeholder.get());
                return false;
            };
            g_signal_handler_disconnect(gone, std::exchange(*handler, 0));
            // Not from inside the navigation view's own handling of the page.
            tamsel::add_idle(std::move(idle));
        };
        *handler = tamsel::connect(page, "hidden", std::move(hidden));
    };
    tamsel::connect(
        split, "notify::show-content",
        [unshow](AdwNavigationSplitView* split_view, GParamSpec*) { unshow(split_view); });
    tamsel::connect(
        split, "notify::collapsed",
        [unshow](AdwNavigationSplitView* split_view, GParamSpec*) { unshow(split_view); });
    // Screen readers offer the split view's "back" as an action of the view
    // itself, and of the navigation view it puts the pages in when narrow:
    // both say whose pages they hold. That navigation view is made anew at
    // each change.
    auto name_views = [](AdwNavigationSplitView* split_view, GParamSpec*) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(split_view), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       _("Messages"), -1);
        GtkWidget* inner = gtk_widget_get_first_child(GTK_WIDGET(split_view));
        if (inner && ADW_IS_NAVIGATION_VIEW(inner))
            gtk_accessible_update_property(GTK_ACCESSIBLE(inner), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           _("Messages"), -1);
    };
    name_views(ADW_NAVIGATION_SPLIT_VIEW(split), nullptr);
    tamsel::connect(split, "notify::collapsed", name_views);

    GtkWidget* toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), split);

    ui->split = Ref<AdwNavigationSplitView>::share(ADW_NAVIGATION_SPLIT_VIEW(split));
    ui->unchosen = Ref<GtkWidget>::share(unchosen);
    ui->toasts = Ref<AdwToastOverlay>::share(ADW_TOAST_OVERLAY(toasts));

    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    g_object_set(window, "title", _("Messages"), "default-width", 360, "default-height", 720,
                 "width-request", 360, "height-request", 294, nullptr);
    // Narrower than this the list and the page do not both fit: one at a
    // time, the page pushed over the list. The window starts at a phone's
    // width, so it starts that way, and a wide window puts them side by side;
    // a phone's first frame then moves no pages around.
    adw_navigation_split_view_set_collapsed(ADW_NAVIGATION_SPLIT_VIEW(split), TRUE);
    AdwBreakpoint* wide = adw_breakpoint_new(adw_breakpoint_condition_parse("min-width: 600sp"));
    adw_breakpoint_add_setters(wide, G_OBJECT(split), "collapsed", FALSE, nullptr);
    adw_application_window_add_breakpoint(ADW_APPLICATION_WINDOW(window), wide);
    add_action(window, "new-message", "<Control>n", [weak] {
        if (auto shown = weak.lock()) open_new(shown);
    });
    add_action(window, "close", "<Control>w", [window] { gtk_window_close(GTK_WINDOW(window)); });
    add_action(window, "quit", "<Control>q", [window] {
        g_application_quit(G_APPLICATION(gtk_window_get_application(GTK_WINDOW(window))));
    });
    // The watch holds the state and the state holds the watch; a closed
    // window ends both.
    tamsel::connect(window, "destroy", [ui](GtkWidget*) {
        ui->monitor = {};
        if (ui->reload_source) g_source_remove(std::exchange(ui->reload_source, 0));
        ui->open.reset();
    });
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), toasts);
    gtk_window_present(GTK_WINDOW(window));

    // A list view makes rows for two hundred items as soon as it has them,
    // which would cost the first frame of a full store dearly. The list
    // starts with what fills a screen and is given the rest once that frame
    // is on screen.
    attach_model(*ui, FIRST_ROWS);
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window)) {
        auto handler = std::make_shared<gulong>(0);
        *handler = tamsel::connect(clock, "after-paint", [weak, handler](GdkFrameClock* painted) {
            if (auto shown = weak.lock()) attach_model(*shown, G_MAXUINT);
            g_signal_handler_disconnect(painted, std::exchange(*handler, 0));
        });
    } else {
        attach_model(*ui, G_MAXUINT);
    }
    reload(ui);
    // A writer appending record after record sends one event each; redrawing
    // for every one would keep the window from ever drawing or taking input.
    // Events within a short while share one reload.
    ui->monitor = modem::messages::watch([ui] {
        if (ui->reload_source) return;
        ui->reload_source = tamsel::add_timeout(RELOAD_DELAY_MS, [ui] {
            ui->reload_source = 0;
            reload(ui);
            return false;
        });
    });
    return ui;
}

tamsel::Ref<AdwApplication> application() {
    auto app = Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Messages", G_APPLICATION_DEFAULT_FLAGS));
    tamsel::connect(app.get(), "startup", [](GApplication*) {
        auto css = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_string(css.get(), STYLE);
        gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                                   GTK_STYLE_PROVIDER(css.get()),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    });
    tamsel::connect(app.get(), "activate", [](GApplication* activated) {
        if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(activated)))
            gtk_window_present(window);
        else
            build(ADW_APPLICATION(activated));
    });
    return app;
}

} // namespace ui
