// Appends COUNT records of writer TAG to the message store, as fast as it
// can or, with "paced", in bursts of 100 with a short pause between.
#include "messages.hpp"
#include "store_records.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    bool paced = argc == 4 && std::string_view(argv[3]) == "paced";
    if (argc != 3 && !paced) {
        std::fprintf(stderr, "usage: soak-store-writer TAG COUNT [paced]\n");
        return 2;
    }
    int writer = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    modem::messages::DateTime now(g_date_time_new_now_local());
    for (int i = 0; i < count; ++i) {
        if (paced && i % 100 == 99) ::usleep(30000);
        auto r = modem::messages::add(now.get(), soak::record_incoming(writer, i),
                                      soak::record_number(writer, i), soak::record_text(writer, i));
        if (!r) {
            std::fprintf(stderr, "soak-store-writer: %s\n", r.error().c_str());
            return 1;
        }
    }
    return 0;
}
