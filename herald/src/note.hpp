// One live notification as the daemon keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace herald {

// Where a notification posted on the source socket came from.
struct Source {
    std::uint32_t conn = 0; // number of the source connection
    std::string key;        // the source's own name for the notification

    bool operator==(const Source&) const = default;
};

struct Note {
    std::string app;      // application id (desktop entry) the shell may use
    std::string app_name; // name the client gave
    std::string summary;
    std::string body; // plain text
    std::string time; // "%H:%M" when created or last replaced, or empty
    std::optional<Source> source; // absent for notifications from the bus

    bool operator==(const Note&) const = default;
};

} // namespace herald
