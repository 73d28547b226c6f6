// What the shell and local sources send is outside input: split it into lines
// in arbitrary pieces and run every parser herald has on each line. Lines
// must come out the same however the bytes were cut, and a feed line that
// herald builds must never carry a line feed or TAB of its own.
#include "markup.hpp"
#include "protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view bytes, size_t piece) {
    herald::protocol::LineBuffer buffer;
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size(); i += piece) {
        buffer.append(bytes.substr(i, piece));
        while (auto line = buffer.next()) out.push_back(*line);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 16;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto lines = split(bytes, piece);
    if (lines != split(bytes, bytes.size() + 1)) std::abort();
    for (const auto& line : lines) {
        herald::protocol::parse_command(line);
        herald::protocol::parse_id(line);
        if (auto request = herald::protocol::parse_source_line(line))
            if (auto* post = std::get_if<herald::protocol::Post>(&*request))
                herald::protocol::unescape_newlines(post->body);
        std::string f = herald::protocol::field(line);
        if (f.find('\n') != std::string::npos || f.find('\t') != std::string::npos) std::abort();
        herald::markup::plain_text(line);
    }
    return 0;
}
