// The message store: every SMS received by the phone and sent by the
// messages app, one TAB-separated line per message, only ever appended.
#pragma once

#include "gobj.hpp"

#include "records.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modem::messages {

struct Message {
    std::string time; // local "%Y-%m-%d %H:%M", or empty
    std::string number;
    std::string text;
    bool incoming = false;

    bool operator==(const Message&) const = default;
};

using tamsel::DateTime;

// "%Y-%m-%d %H:%M" of a date-time; empty when there is none or it does not
// format.
std::string stamp(GDateTime* when);

// $XDG_DATA_HOME/tamsel/messages.
std::string path();

// Appends one message. Tells whether the record reached the file, so that a
// caller holding the only other copy (the modem) can keep it on failure.
std::expected<void, std::string> add(GDateTime* when, bool incoming, std::string_view number,
                                     std::string_view text);

// Every stored message, in file order (oldest appended first).
std::vector<Message> all();

// Follows the store as writers append to it: each `read` returns only what
// was appended since the one before, so a growing store costs what it grew
// by. A store that was truncated, replaced or removed is read again whole.
class Follower {
  public:
    explicit Follower(std::string path);

    struct Change {
        bool reset = false; // what was read so far is void: start over from `records`
        size_t dropped = 0; // records to take off the end first (a line that was still
                            // being written when it was last read)
        // The new records as `parse` reads them, one line each, every line
        // ending in a line feed; lines that are no record are left out.
        std::string records;
        std::vector<Message> added() const;
    };
    Change read();

  private:
    records::Follower lines_;
};

// Calls `callback` when the store is created or a writer has finished with
// it. Keep the monitor alive for as long as the callbacks are wanted; an
// empty one means the store cannot be watched.
tamsel::Ref<GFileMonitor> watch(std::function<void()> callback);

// The pieces of the file format.
std::string escape(std::string_view text);
// The number as it is stored: it is not escaped, so a TAB or line feed in it
// (an alphanumeric sender name can carry both) becomes a space rather than
// split the record or forge another.
std::string stored_number(std::string_view number);
std::string unescape(std::string_view field);
std::string record(std::string_view time, bool incoming, std::string_view number,
                   std::string_view text);
std::optional<Message> parse(std::string_view line);
// The number field of a record line, without parsing the rest.
std::string_view number_of(std::string_view line);
// Calls `f` with each line of `records` (lines ending in a line feed).
template <typename F>
void each_record(std::string_view records, F f) {
    while (!records.empty()) {
        size_t end = records.find('\n');
        f(records.substr(0, end));
        records.remove_prefix(end == std::string_view::npos ? records.size() : end + 1);
    }
}

} // namespace modem::messages
