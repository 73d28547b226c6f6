// The messages app against the plain cost of its store, at realistic sizes:
// reading every record (modem::messages::all) next to reading the same file
// into memory; one new SMS for the open thread, from the store's change to
// the painted frame, next to the same with an empty store; and how many
// frames opening a thread takes.
#include "app.hpp"
#include "messages.hpp"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SAMPLES = 7;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

struct Spread {
    std::vector<double> v;
    double median() const {
        auto s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    std::string text(const char* unit = "ms") const {
        char out[96];
        std::snprintf(out, sizeof out, "%.1f/%.1f/%.1f %s", *std::min_element(v.begin(), v.end()),
                      median(), *std::max_element(v.begin(), v.end()), unit);
        return out;
    }
};

void write_store(const std::string& path, int records, int conversations) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::trunc);
    for (int i = 0; i < records; ++i) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "2026-12-%02d %02d:%02d\t%s\t+4477009%05d\tMessage %d, with a little "
                      "text\\nover two lines\n",
                      1 + i % 28, i % 24, i % 60, i % 3 ? "in" : "out", i % conversations, i);
        f << line;
    }
}

void iterate() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Frames painted in the window since it was made.
struct Frames {
    explicit Frames(GtkWidget* painted) : window(painted) {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
        g_signal_connect(clock, "after-paint",
                         G_CALLBACK(+[](GdkFrameClock*, gpointer n) { ++*static_cast<int*>(n); }),
                         &count);
    }
    GtkWidget* window;
    int count = 0;
    // Runs the main loop until the next frame, with whatever changed since
    // the last one, is on screen.
    void wait_next() {
        gtk_widget_queue_draw(window);
        int before = count;
        while (count == before) g_main_context_iteration(nullptr, TRUE);
    }
};

GtkWidget* window_of(const std::shared_ptr<ui::Ui>& u) {
    return gtk_widget_get_ancestor(GTK_WIDGET(u->split.get()), GTK_TYPE_WINDOW);
}

bool thread_painted(const std::shared_ptr<ui::Ui>& u) {
    if (!u->open) return false;
    GtkWidget* view = GTK_WIDGET(u->open->view.get());
    if (!gtk_widget_get_mapped(view)) return false;
    if (g_list_model_get_n_items(G_LIST_MODEL(u->open->bubbles.get())) == 0) return true;
    GtkWidget* row = gtk_widget_get_first_child(view);
    return row && gtk_widget_get_mapped(row);
}

struct Figures {
    Spread new_sms;
    Spread open_frames;
};

// A window on the store as it is now; a thread of the first conversation is
// opened (counting frames) and new messages for it arrive.
Figures measure(AdwApplication* app, const std::string& number) {
    Figures f;
    auto u = ui::build(app);
    GtkWidget* window = window_of(u);
    Frames frames(window);
    frames.wait_next();
    for (int i = 0; i < SAMPLES; ++i) {
        int before = frames.count;
        ui::open_thread(u, number);
        // Frames drawn until one shows the thread with its bubbles.
        do frames.wait_next();
        while (!thread_painted(u));
        f.open_frames.v.push_back(frames.count - before);

        modem::messages::DateTime now(g_date_time_new_now_local());
        auto t = Clock::now();
        if (!modem::messages::add(now.get(), true, number, "A new message")) std::abort();
        // What the store watch does once the writer is done.
        ui::reload(u);
        frames.wait_next();
        f.new_sms.v.push_back(ms_since(t));
        ui::show_list(u);
        iterate();
        frames.wait_next();
    }
    gtk_window_destroy(GTK_WINDOW(window));
    iterate();
    return f;
}

struct Size {
    int records, conversations;
};

// TAMSEL_BENCH_QUICK keeps to the small store, for a try-out.
std::vector<Size> sizes() {
    if (g_getenv("TAMSEL_BENCH_QUICK")) return {{10000, 1000}};
    return {{10000, 1000}, {100000, 10000}, {1000000, 10000}};
}

} // namespace

int main() {
    adw_init();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    auto dir = std::filesystem::temp_directory_path() / ("store-bench-" + std::to_string(getpid()));
    g_setenv("XDG_DATA_HOME", dir.c_str(), TRUE);
    AdwApplication* app = adw_application_new("org.tamsel.BenchStore", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);
    std::string path = modem::messages::path();

    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    Figures empty = measure(app, "+447700900000");
    std::printf("messages with an empty store: one new SMS painted %s, opening the thread %s "
                "(%d samples, min/median/max)\n",
                empty.new_sms.text().c_str(), empty.open_frames.text("frames").c_str(), SAMPLES);

    for (Size s : sizes()) {
        write_store(path, s.records, s.conversations);
        Spread read, all;
        for (int i = 0; i < SAMPLES; ++i) {
            auto t = Clock::now();
            std::ifstream file(path, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            if (text.str().empty()) std::abort();
            read.v.push_back(ms_since(t));
            t = Clock::now();
            if (modem::messages::all().size() != size_t(s.records)) std::abort();
            all.v.push_back(ms_since(t));
        }
        Figures f = measure(app, "+447700900000");
        std::printf("messages, %d records in %d conversations: all() %s (limit: reading the file "
                    "%s, ratio of medians %.1f); one new SMS with the thread open, painted %s "
                    "(ratio of medians to the empty store %.2f); opening a thread %s\n",
                    s.records, s.conversations, all.text().c_str(), read.text().c_str(),
                    all.median() / read.median(), f.new_sms.text().c_str(),
                    f.new_sms.median() / empty.new_sms.median(),
                    f.open_frames.text("frames").c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
