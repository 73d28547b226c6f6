// Line-record text files of the user data directory (message store, call
// log): append one whole line at a time, read back line by line.
#pragma once

#include "text.hpp"

#include <glib.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace modem::records {

// The file `name` of the suite's user data folder: $XDG_DATA_HOME/tamsel/name.
std::string data_file(std::string_view name);

// Creates the parent directories of `path` (0777 before the umask);
// failures show up when the file itself is opened.
void make_parent(const std::string& path);

// Appends `line` (which carries its own line feed) to the file at `path`,
// creating the parent directories and the file when missing. The line goes
// out in a single write on a file opened for appending, so records of two
// processes appending at once never interleave. A file whose last line was
// cut short gets a line feed first, in that same write, so the torn record
// cannot swallow this one; a write of ours cut short is taken back.
std::expected<void, std::string> append(const std::string& path, std::string_view line);

// Splits file contents into lines at line feeds, dropping one carriage return
// before a line feed; a last line without a line feed still counts. A line
// that is not valid UTF-8 comes back with U+FFFD in place of the bad bytes;
// it never spoils the other lines.
std::vector<std::string> lines(std::string_view contents);

// The same lines one at a time, without copying those that are valid.
template <typename F>
void each_line(std::string_view contents, F f) {
    while (!contents.empty()) {
        size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        if (end == std::string_view::npos)
            contents = {};
        else {
            contents.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
            f(line);
        else
            f(std::string_view(tamsel::utf8_lossy(line, tamsel::Nul::invalid)));
    }
}

// The lines of the file at `path`; nothing when it is missing or unreadable.
std::vector<std::string> read(const std::string& path);

// Follows a record file as writers append to it: each `read` hands over only
// the lines appended since the one before, so a growing file costs what it
// grew by. A file that was truncated, replaced or removed is read again whole.
class Follower {
  public:
    explicit Follower(std::string path);

    struct Change {
        bool reset = false;   // what was handed over so far is void: start again
        bool dropped = false; // take back the last record handed over: it came from
                              // a line that was still being written
    };
    // Calls `take` with each line appended since the last read, oldest first;
    // a last line without its line feed comes too, until the next read sees
    // how it ends. `take` tells whether it made a record of the line.
    Change read(const std::function<bool(std::string_view)>& take);

    struct Taken {
        bool record; // a record was made of the line
        bool more;   // go on with the line before it
    };
    // The first read of a file, from its end back: calls `take` with the lines
    // newest first until it wants no more, so a long file costs only the
    // records wanted. Later reads go on from the end. A follower that has
    // read before reads on as `read` does, handing over newest first.
    Change read_back(const std::function<Taken(std::string_view)>& take);

  private:
    std::string path_;
    unsigned long long dev_ = 0, ino_ = 0;
    long long offset_ = 0; // end of the last complete line read
    std::string guard_;    // the bytes just before offset_, to notice a rewrite
    bool partial_ = false; // the last record handed over came from an unfinished line
};

} // namespace modem::records
