// The line protocols of the feed and source sockets: building the lines the
// daemon sends and parsing the lines it reads. Pure functions, no I/O.
#pragma once

#include "note.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace herald::protocol {

// A text as one field of a line: TAB becomes a space, line feed becomes the
// two characters backslash and "n". Nothing else is escaped.
std::string field(std::string_view text);

// The feed's add line for a notification, without the line feed.
std::string add_line(std::uint32_t id, const Note& note);

// The feed's remove line, without the line feed.
std::string remove_line(std::uint32_t id);

// An unsigned 32-bit decimal with an optional leading "+" and nothing else.
std::optional<std::uint32_t> parse_id(std::string_view text);

// A subscriber's command.
enum class Action { open, dismiss };
struct Command {
    Action action;
    std::uint32_t id;
    bool operator==(const Command&) const = default;
};
// "open" or "dismiss", TAB, an id (white space around it allowed); anything
// else gives nothing.
std::optional<Command> parse_command(std::string_view line);

// Turns every backslash-n pair of a source's text into a line feed.
std::string unescape_newlines(std::string_view text);

// A source's requests.
struct Post {
    std::string key, app, app_name, summary, body; // summary and body unescaped
    bool operator==(const Post&) const = default;
};
struct Remove {
    std::string key;
    bool operator==(const Remove&) const = default;
};
using Request = std::variant<Post, Remove>;
// "post" with five more fields or "remove" with one, TAB-separated; anything
// else gives nothing.
std::optional<Request> parse_source_line(std::string_view line);

// The line told to a source when the user acts on its notification, without
// the line feed.
std::string feedback_line(Action action, std::string_view key);

// The longest line read from a connection. A peer sending more without a
// line feed is treated like one sending invalid text: its reading ends.
inline constexpr std::size_t max_line = 1 << 20;

// Splits the bytes of a connection into lines.
class LineBuffer {
  public:
    void append(std::string_view bytes) { data_.append(bytes); }
    // The next complete line, without its line feed and a carriage return
    // right before it.
    std::optional<std::string> next();
    // The unfinished line has grown past max_line.
    bool overlong() const { return data_.size() - start_ > max_line; }

  private:
    std::string data_;
    std::size_t start_ = 0;   // beginning of the unfinished line
    std::size_t scanned_ = 0; // no line feed before this offset from start_
};

} // namespace herald::protocol
