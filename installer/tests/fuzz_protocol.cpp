// The install script's output arrives from another program, so every byte
// string must parse to some line and keep the bar within 0 to 100 %.
#include "protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    installer::protocol::Outcome outcome;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        auto parsed = installer::protocol::parse(line);
        if (auto* p = std::get_if<installer::protocol::Progress>(&parsed))
            if (!(p->fraction >= 0 && p->fraction <= 1)) std::abort();
        installer::protocol::apply(outcome, parsed);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!outcome.done) installer::protocol::failure_text(outcome);
    return 0;
}
