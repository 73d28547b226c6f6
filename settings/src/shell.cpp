#include "shell.hpp"

#include "devconf.hpp"
#include "gobj.hpp"
#include "text.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace settings {

using tamsel::Ref;

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args) {
    return output(program, args, {});
}

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) {
    // A program that stops reading its input must not take us down with it.
    static const bool pipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)pipe_ignored;
    std::vector<const gchar*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.c_str());
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // A pipe that gets `input` and then end-of-file: the program never reads
    // our own standard input.
    auto flags = GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                  G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    tamsel::Error error;
    auto proc = Ref<GSubprocess>::adopt(g_subprocess_newv(argv.data(), flags, error.out()));
    if (!proc) return std::nullopt;

    GBytes* in = g_bytes_new(input.data(), input.size());
    GBytes* out = nullptr;
    bool ok = g_subprocess_communicate(proc.get(), in, nullptr, &out, nullptr, error.out());
    g_bytes_unref(in);
    if (!ok) {
        // The pipe broke or reading failed: still reap the child.
        g_subprocess_force_exit(proc.get());
        g_subprocess_wait(proc.get(), nullptr, nullptr);
        if (out) g_bytes_unref(out);
        return std::nullopt;
    }
    bool success = g_subprocess_get_if_exited(proc.get()) && g_subprocess_get_exit_status(proc.get()) == 0;
    std::string text;
    if (out) {
        gsize size = 0;
        auto* data = static_cast<const gchar*>(g_bytes_get_data(out, &size));
        text = tamsel::valid_utf8(std::string_view(data ? data : "", size));
        g_bytes_unref(out);
    }
    if (!success) return std::nullopt;
    return text;
}

GtkWidget* value_row(const std::string& title, const std::string& value) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    GtkWidget* label = gtk_label_new(value.c_str());
    gtk_widget_add_css_class(label, "dim-label");
    gtk_label_set_selectable(GTK_LABEL(label), true);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), label);
    return row;
}

AdwNavigationPage* page(const std::string& title, GtkWidget* body) {
    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), body);
    return adw_navigation_page_new(view, title.c_str());
}

void detach(std::function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool has_line(const std::optional<std::string>& text, std::string_view wanted) {
    if (!text) return false;
    for (auto line : lines(*text))
        if (line == wanted) return true;
    return false;
}

std::string_view trim(std::string_view text) { return devconf::trim(text); }

std::string lower(std::string_view text) {
    tamsel::GStr s(g_utf8_strdown(text.data(), gssize(text.size())));
    return s.str();
}


} // namespace settings
