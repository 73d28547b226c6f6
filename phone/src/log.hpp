// The call log: one TAB-separated line per finished call, appended to
// $XDG_DATA_HOME/tamsel/calls.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone::log {

struct Entry {
    std::string time;
    std::string number;
    bool incoming = false;
    bool answered = false;

    bool operator==(const Entry&) const = default;
};

std::string path();

// One record, line feed included; `when` may be null (no local time). A TAB
// or line feed in the number becomes a space, as in the message store.
std::string line(GDateTime* when, std::string_view number, bool incoming, bool answered,
                 std::uint64_t duration);

// The records of a log file's text, in file order; short lines are skipped.
std::vector<Entry> parse(std::string_view text);

// One line's record, if it has the five fields.
std::optional<Entry> parse_line(std::string_view line);

// Appends a record stamped with the local time now; failures lose it silently.
void add(std::string_view number, bool incoming, bool answered, std::uint64_t duration);

std::vector<Entry> entries();

} // namespace phone::log
