// The records the store soak writes: each follows from its writer's tag and
// its number, so the reader can tell exactly what every one must be.
#pragma once

#include <cstddef>
#include <string>

namespace soak {

// Conversations the writers share, so their records interleave in each.
constexpr int conversation_count = 25;

inline std::string record_number(int writer, int i) {
    (void)writer;
    return "+4470000" + std::to_string(100 + i % conversation_count);
}

inline bool record_incoming(int writer, int i) {
    return (writer + i) % 2 == 0;
}

// Text with what the store must escape (line feeds, backslashes), text it
// must keep (non-ASCII), and now and then a record longer than a pipe's
// atomic write, so an append split in two would show.
inline std::string record_text(int writer, int i) {
    std::string text = "w" + std::to_string(writer) + " #" + std::to_string(i) + "\nline \\ two ☺";
    std::size_t pad = i % 97 == 0 ? 5000 : std::size_t(i % 13) * 40;
    text.append(pad, char('a' + (writer + i) % 26));
    return text;
}

} // namespace soak
