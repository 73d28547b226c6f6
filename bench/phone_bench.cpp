// "A call ends, painted": the phone's window in this process on a call log
// of N records. Each sample rings a call, waits until the call page is
// painted, then hands the phone the listing without calls and times until
// the first frame painted after it shows the ended call on top of Recents.
//
//   phone-bench RECORDS SAMPLES   (XDG_DATA_HOME holds the log)
//
// Prints one line per sample: the milliseconds.
#include "log.hpp"
#include "phone.hpp"
#include "recents.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

int painted = 0;

void iterate_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Waits for the next frame painted from now on.
void next_paint() {
    int seen = painted;
    iterate_until([&] { return painted > seen; });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: phone-bench RECORDS SAMPLES\n");
        return 2;
    }
    long records = std::atol(argv[1]);
    int samples = std::atoi(argv[2]);
    std::string path = phone::log::path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::trunc);
        std::string line;
        for (long i = 0; i < records; ++i) {
            line = phone::log::line(nullptr, "+4930" + std::to_string(1000000 + i % 9000000),
                                    i % 3 != 0, i % 3 == 1, i % 600);
            out << "2024-05-01 14:03" << line;
        }
    }
    // A log that grew over years is on disk, not 40 MB waiting to be written.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }

    gtk_init();
    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.PhoneBench", G_APPLICATION_NON_UNIQUE));
    g_application_register(G_APPLICATION(app.get()), nullptr, nullptr);
    phone::load_style();
    auto p = phone::build(GTK_APPLICATION(app.get()),
                          phone::Paths{.ringtone = "/none", .voicecall = "/none"});
    // No animations: a frame shows the page it is on.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    gtk_window_present(p->window);
    iterate_until([&] { return gtk_widget_get_frame_clock(GTK_WIDGET(p->window)) != nullptr; });
    g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(p->window)), "after-paint",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer) { ++painted; }), nullptr);
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(p->views), "recents");
    next_paint();

    for (int i = 0; i < samples; ++i) {
        std::string number = "+1555" + std::to_string(100000 + i);
        phone::update(
            p, {modem::Call{"/org/freedesktop/ModemManager1/Call/1", "incoming", number, true}});
        next_paint();
        gint64 start = g_get_monotonic_time();
        phone::update(p, {});
        // The frame that shows the ended call as the top row.
        for (;;) {
            next_paint();
            GListModel* model = G_LIST_MODEL(p->recent_calls.model.get());
            auto top = tamsel::Ref<GObject>::adopt(G_OBJECT(g_list_model_get_item(model, 0)));
            if (top && phone::recent_entry(top.get()).number == number) break;
        }
        std::printf("%.2f\n", (g_get_monotonic_time() - start) / 1000.0);
        std::fflush(stdout);
    }
    gtk_window_destroy(p->window);
    return 0;
}
