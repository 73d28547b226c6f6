// The call log: one TAB-separated line per finished call, appended to
// $XDG_DATA_HOME/tamsel/calls.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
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

// Appends a record stamped with the local time now; failures lose it silently.
void add(std::string_view number, bool incoming, bool answered, std::uint64_t duration);

std::vector<Entry> entries();

// Follows a log as calls are appended to it: each `read` hands over only the
// lines appended since the one before, so a growing log costs what it grew
// by. A log that was truncated, replaced or removed is read again whole.
class Follower {
  public:
    explicit Follower(std::string path);

    struct Change {
        bool reset = false;   // what was handed over so far is void: start again
        bool dropped = false; // take back the last entry handed over: it came
                              // from a line that was still being written
    };
    // Calls `take` with each entry appended since the last read, oldest first.
    Change read(const std::function<void(Entry)>& take);

    // The first read of a log, from its end back: calls `take` with the
    // entries newest first until it returns false, so a long log costs only
    // the entries wanted. Later reads go on from the end. A follower that has
    // read before reads on as `read` does.
    Change read_back(const std::function<bool(Entry)>& take);

  private:
    std::string path_;
    unsigned long long dev_ = 0, ino_ = 0;
    long long offset_ = 0; // end of the last complete line read
    std::string guard_;    // the bytes just before offset_, to notice a rewrite
    bool partial_ = false; // the last entry handed over came from an unfinished line
};

} // namespace phone::log
