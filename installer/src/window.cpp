#include "window.hpp"
#include "i18n.hpp"
#include "shortcuts.hpp"

#include "protocol.hpp"
#include "task.hpp"
#include "text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

using tamsel::connect;
using tamsel::Ref;

namespace installer {

namespace {

constexpr const char* intro_text =
    N_("Tamsel is copied to the disk you choose. Everything on that disk is erased: back it up "
       "first. The USB stick you started from is not listed.");
constexpr const char* not_live_text =
    N_("This is not the live USB: Tamsel is installed already. Start the PC from the Tamsel USB "
       "stick to install it on another disk.");

void show(GtkStack* stack, const char* page) {
    gtk_stack_set_visible_child_name(stack, page);
}

void show_failure(const Pages& pages, const std::string& message) {
    // The description is markup; the script's message is shown as written.
    tamsel::GStr text(g_markup_escape_text(message.c_str(), -1));
    adw_status_page_set_description(pages.fail.get(), text.get());
    show(pages.stack.get(), "fail");
}

template <typename T>
Ref<T> share(T* p) {
    return Ref<T>::share(p);
}

// Applies each output line as it arrives, then waits for the script to exit.
tamsel::Task<protocol::Outcome> follow(Ref<GSubprocess> proc, Pages pages) {
    auto stream = Ref<GDataInputStream>::adopt(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc.get())));
    protocol::Outcome outcome;
    for (;;) {
        auto line = co_await tamsel::ReadLine(stream.get());
        if (!line || !*line) break;
        // Tool messages on the merged error stream may carry file names in any
        // encoding; stopping to read at one would leave the script blocked on
        // a full pipe, so such lines are read with replacement characters.
        auto parsed = protocol::parse(tamsel::utf8_lossy(**line, tamsel::Nul::invalid));
        protocol::apply(outcome, parsed);
        if (auto* p = std::get_if<protocol::Progress>(&parsed)) {
            gtk_progress_bar_set_fraction(pages.bar.get(), p->fraction);
            gtk_label_set_label(pages.status.get(), p->label.c_str());
        }
    }
    // The exit status says nothing the lines did not.
    (void)co_await tamsel::SubprocessWait(proc.get());
    co_return outcome;
}

GtkWidget* choose_page(Window& w, const std::vector<Disk>& list,
                       const std::shared_ptr<std::optional<std::string>>& selected) {
    GtkWidget* page = adw_preferences_page_new();

    GtkWidget* intro = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(intro), _("Install Tamsel"));
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(intro), _(intro_text));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(intro));

    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), _("Disk"));
    if (list.empty())
        adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(group),
                                              _("No disk of 8 GB or more was found."));
    GtkCheckButton* first = nullptr;
    for (const Disk& disk : list) {
        GtkWidget* row = adw_action_row_new();
        // Model texts come from the hardware and are shown as they are.
        adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row),
                                      disk.model.empty() ? disk.path.c_str() : disk.model.c_str());
        adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle(disk).c_str());
        GtkWidget* check = gtk_check_button_new();
        // The check button is what a screen reader lands on: it says which disk.
        std::string title = disk.model.empty() ? disk.path : disk.model;
        gtk_accessible_update_property(GTK_ACCESSIBLE(check), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       title.c_str(), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       subtitle(disk).c_str(), -1);
        if (first)
            gtk_check_button_set_group(GTK_CHECK_BUTTON(check), first);
        else
            first = GTK_CHECK_BUTTON(check);
        adw_action_row_add_prefix(ADW_ACTION_ROW(row), check);
        adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), check);
        connect(check, "toggled", [selected, path = disk.path](GtkCheckButton* b) {
            if (gtk_check_button_get_active(b)) *selected = path;
        });
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
        w.rows.push_back(ADW_ACTION_ROW(row));
        w.checks.push_back(GTK_CHECK_BUTTON(check));
    }
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));

    GtkWidget* buttons = adw_preferences_group_new();
    GtkWidget* install = gtk_button_new_with_label(_("Install"));
    gtk_widget_set_halign(install, GTK_ALIGN_CENTER);
    gtk_widget_set_sensitive(install, FALSE);
    gtk_widget_add_css_class(install, "suggested-action");
    gtk_widget_add_css_class(install, "pill");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(buttons), install);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(buttons));

    w.intro = ADW_PREFERENCES_GROUP(intro);
    w.disk_list = ADW_PREFERENCES_GROUP(group);
    w.install = GTK_BUTTON(install);
    return page;
}

GtkWidget* installing_page(Window& w) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_start(box, 32);
    gtk_widget_set_margin_end(box, 32);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* title = gtk_label_new(_("Installing Tamsel"));
    gtk_widget_add_css_class(title, "title-1");
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), FALSE);
    GtkWidget* status = gtk_label_new(_("Starting"));
    gtk_label_set_wrap(GTK_LABEL(status), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(status), PANGO_WRAP_WORD_CHAR);
    gtk_widget_add_css_class(status, "dim-label");
    // Two lines are kept for the status whatever its length, so the centred
    // page does not jump as the script's texts come and go.
    gtk_label_set_lines(GTK_LABEL(status), 2);
    gtk_label_set_ellipsize(GTK_LABEL(status), PANGO_ELLIPSIZE_END);
    gtk_label_set_yalign(GTK_LABEL(status), 0);
    auto two_lines = Ref<PangoLayout>::adopt(gtk_widget_create_pango_layout(status, "X\nX"));
    int height = 0;
    pango_layout_get_pixel_size(two_lines.get(), nullptr, &height);
    gtk_widget_set_size_request(status, -1, height);
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), bar);
    gtk_box_append(GTK_BOX(box), status);
    w.bar = GTK_PROGRESS_BAR(bar);
    w.status = GTK_LABEL(status);
    return box;
}

GtkWidget* done_page(Window& w) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* status = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(status), "emblem-ok-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(status), _("Tamsel is installed"));
    GtkWidget* hint = gtk_label_new(_("Remove the USB stick when the screen goes dark."));
    gtk_widget_add_css_class(hint, "dim-label");
    GtkWidget* button = gtk_button_new_with_label(_("Restart Now"));
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(button, "suggested-action");
    gtk_widget_add_css_class(button, "pill");
    connect(button, "clicked", [](GtkButton*) { restart(); });
    gtk_box_append(GTK_BOX(box), status);
    gtk_box_append(GTK_BOX(box), hint);
    gtk_box_append(GTK_BOX(box), button);
    w.restart = GTK_BUTTON(button);
    return box;
}

GtkWidget* fail_page(Window& w) {
    GtkWidget* fail = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(fail), "dialog-error-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(fail), _("Installing failed"));
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    GtkWidget* again = gtk_button_new_with_label(_("Choose Another Disk"));
    gtk_widget_add_css_class(again, "suggested-action");
    gtk_widget_add_css_class(again, "pill");
    GtkWidget* quit = gtk_button_new_with_label(_("Quit"));
    gtk_widget_add_css_class(quit, "pill");
    gtk_box_append(GTK_BOX(buttons), again);
    gtk_box_append(GTK_BOX(buttons), quit);
    adw_status_page_set_child(ADW_STATUS_PAGE(fail), buttons);
    w.fail = ADW_STATUS_PAGE(fail);
    w.choose_another = GTK_BUTTON(again);
    w.quit = GTK_BUTTON(quit);
    return fail;
}

void unfocus_scrollers(GtkWidget* root) {
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_SCROLLED_WINDOW(c)) gtk_widget_set_can_focus(c, FALSE);
        unfocus_scrollers(c);
    }
}

// The disk as its row in the list shows it.
std::string described(const Disk& disk) {
    return (disk.model.empty() ? disk.path : disk.model) + "\n" + subtitle(disk);
}

void confirm(GtkWidget* parent, const Disk& disk, const Pages& pages) {
    const std::string& path = disk.path;
    std::string body = tamsel::fill(
        _("Everything on %s is erased and Tamsel is installed on it. This cannot be undone."),
        path);
    AdwDialog* dialog = adw_alert_dialog_new(_("Erase this disk?"), body.c_str());
    AdwAlertDialog* alert = ADW_ALERT_DIALOG(dialog);
    // Which disk, in the words of the list it was chosen from.
    GtkWidget* which = gtk_label_new(described(disk).c_str());
    gtk_label_set_justify(GTK_LABEL(which), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(which), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(which), PANGO_WRAP_WORD_CHAR);
    gtk_widget_add_css_class(which, "heading");
    adw_alert_dialog_set_extra_child(alert, which);
    adw_alert_dialog_add_responses(alert, "cancel", _("Cancel"), "erase", _("Erase and Install"),
                                   nullptr);
    adw_alert_dialog_set_response_appearance(alert, "erase", ADW_RESPONSE_DESTRUCTIVE);
    adw_alert_dialog_set_default_response(alert, "cancel");
    adw_alert_dialog_set_close_response(alert, "cancel");
    connect(dialog, "response", [path, pages](AdwAlertDialog*, const char* response) {
        if (std::strcmp(response, "erase") == 0) run(path, pages);
    });
    adw_dialog_present(dialog, parent);
    // The text's scroller would take the first Tab without showing it: Tab
    // goes from button to button.
    unfocus_scrollers(GTK_WIDGET(dialog));
}

} // namespace

Window build(AdwApplication* app, const Sources& src) {
    Window w;
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    gtk_window_set_title(GTK_WINDOW(window), _("Install Tamsel"));
    gtk_window_set_default_size(GTK_WINDOW(window), 560, 620);
    w.window = ADW_APPLICATION_WINDOW(window);

    auto selected = std::make_shared<std::optional<std::string>>();
    auto list = std::make_shared<std::vector<Disk>>(disks(src));
    GtkWidget* stack = gtk_stack_new();
    gtk_stack_set_transition_type(GTK_STACK(stack), GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT);
    gtk_stack_add_named(GTK_STACK(stack), choose_page(w, *list, selected), "choose");
    gtk_stack_add_named(GTK_STACK(stack), installing_page(w), "installing");
    gtk_stack_add_named(GTK_STACK(stack), done_page(w), "done");
    gtk_stack_add_named(GTK_STACK(stack), fail_page(w), "fail");
    w.stack = GTK_STACK(stack);

    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), stack);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), toolbar);

    // The button lives inside the window, so borrowed pointers do while it
    // is clicked; the install run takes references of its own.
    connect(w.install, "clicked", [selected, list, w, app](GtkButton*) {
        if (!*selected) return;
        auto disk = std::find_if(list->begin(), list->end(),
                                 [&](const Disk& d) { return d.path == **selected; });
        if (disk == list->end()) return;
        confirm(GTK_WIDGET(w.window), *disk,
                {share(w.stack), share(w.bar), share(w.status), share(w.fail),
                 share(G_APPLICATION(app))});
    });
    // After a failure the user may try another disk: the list comes back
    // with the last choice still marked, and the next run starts afresh.
    connect(w.choose_another, "clicked", [w](GtkButton*) {
        gtk_progress_bar_set_fraction(w.bar, 0);
        gtk_label_set_label(w.status, _("Starting"));
        gtk_stack_set_transition_type(w.stack, GTK_STACK_TRANSITION_TYPE_SLIDE_RIGHT);
        show(w.stack, "choose");
        gtk_stack_set_transition_type(w.stack, GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT);
    });
    connect(w.quit, "clicked", [w](GtkButton*) { gtk_window_close(GTK_WINDOW(w.window)); });
    // The button follows the choice within 200 ms for as long as the window lives.
    guint tick = tamsel::add_timeout(200, [selected, install = GTK_WIDGET(w.install)] {
        gtk_widget_set_sensitive(install, selected->has_value());
        return true;
    });
    connect(window, "destroy", [tick](GtkWidget*) { g_source_remove(tick); });

    gtk_window_present(GTK_WINDOW(window));

    struct stat st;
    if (::stat(src.live_label.c_str(), &st) != 0) {
        adw_preferences_group_set_description(w.intro, _(not_live_text));
        gtk_widget_set_sensitive(GTK_WIDGET(w.disk_list), FALSE);
    }
    return w;
}

void run(const std::string& path, const Pages& pages) {
    show(pages.stack.get(), "installing");
    const char* argv[] = {"sudo", "-n", "/usr/sbin/tamsel-install", path.c_str(), nullptr};
    tamsel::Error error;
    auto proc = Ref<GSubprocess>::adopt(g_subprocess_newv(
        argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
        error.out()));
    if (!proc) {
        show_failure(pages, error.message());
        return;
    }
    // Closing the window must not end the app while the script writes to it:
    // with nobody reading, the script would die of a broken pipe mid-copy.
    if (pages.app) g_application_hold(pages.app.get());
    tamsel::spawn(follow(proc, pages), [pages](protocol::Outcome outcome) {
        if (outcome.done)
            show(pages.stack.get(), "done");
        else
            show_failure(pages, protocol::failure_text(outcome));
        if (pages.app) g_application_release(pages.app.get());
    });
}

void add_shortcuts(AdwApplication* app) {
    // Closing every window rather than quitting outright: an install still
    // running holds the app until its script has written its last line.
    tamsel::add_quit_and_close(GTK_APPLICATION(app), [app] {
        GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(app)));
        for (GList* l = windows; l; l = l->next) gtk_window_close(GTK_WINDOW(l->data));
        g_list_free(windows);
    });
}

void restart() {
    const char* argv[] = {"sudo", "-n", "/usr/bin/svc", "reboot", nullptr};
    // Left to run on its own; GLib reaps it.
    Ref<GSubprocess>::adopt(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDIN_INHERIT, nullptr));
}

} // namespace installer
