// The message store against the plain cost of its file: reading every record
// (modem::messages::all) and the messages app's list fill, for stores of 1k,
// 10k and 100k records, next to reading the same file into memory.
#include "messages.hpp"
#include "ui.hpp"

#include <adwaita.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void write_store(const std::string& path, int records, int conversations) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::trunc);
    for (int i = 0; i < records; ++i) {
        char line[256];
        std::snprintf(line, sizeof line, "2026-12-%02d %02d:%02d\t%s\t+4477009%05d\tMessage %d, with a little "
                      "text\\nover two lines\n", 1 + i % 28, i % 24, i % 60, i % 3 ? "in" : "out",
                      i % conversations, i);
        f << line;
    }
}

} // namespace

int main() {
    adw_init();
    auto dir = std::filesystem::temp_directory_path() / ("store-bench-" + std::to_string(getpid()));
    g_setenv("XDG_DATA_HOME", dir.c_str(), TRUE);
    AdwApplication* app = adw_application_new("org.tamsel.BenchStore", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);

    for (int records : {1000, 10000, 100000}) {
        for (int conversations : {100, 1000}) {
            write_store(modem::messages::path(), records, conversations);
            std::string path = modem::messages::path();
            double read = median_ms(7, [&] {
                std::ifstream f(path, std::ios::binary);
                std::stringstream s;
                s << f.rdbuf();
                if (s.str().empty()) std::abort();
            });
            double all = median_ms(7, [&] {
                if (modem::messages::all().size() != size_t(records)) std::abort();
            });
            auto u = ui::build(app);
            double fill = median_ms(3, [&] { ui::reload(u); });
            std::printf("store %d records in %d conversations: all() %.1f ms (ratio %.1f to reading the "
                        "file, %.2f ms), list fill %.1f ms (ratio %.1f)\n",
                        records, conversations, all, all / read, read, fill, fill / read);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
