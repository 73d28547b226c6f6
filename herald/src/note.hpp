// One live notification as the daemon keeps it: all of its texts in one
// block, so a long list costs little more than the texts themselves. Small
// blocks come from a pool of their own rather than the general heap, where
// they would end up scattered between the short-lived allocations of each
// bus call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace herald {

// Where a notification posted on the source socket came from.
struct Source {
    std::uint32_t conn = 0; // number of the source connection, never 0
    std::string key;        // the source's own name for the notification

    bool operator==(const Source&) const = default;
};

class Note {
  public:
    // A note with every text empty, from the bus.
    Note();
    // `source` absent: a notification from the bus.
    Note(std::string_view app, std::string_view app_name, std::string_view summary,
         std::string_view body, std::string_view time, std::optional<Source> source = std::nullopt);
    Note(Note&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Note& operator=(Note&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~Note() { release(); }

    std::string_view app() const { return text(0); }      // application id the shell may use
    std::string_view app_name() const { return text(1); } // name the client gave
    std::string_view summary() const { return text(2); }
    std::string_view body() const { return text(3); } // plain text
    std::string_view time() const {
        return text(4);
    } // "%H:%M" when created or last replaced, or empty
    std::optional<Source> source() const;
    bool from_source() const { return conn() != 0; }
    std::uint32_t conn() const; // the source's connection, 0 for the bus
    std::string_view key() const { return text(5); }

  private:
    friend class Notes;
    // The block: the id the list gave it (4 bytes), then as variable-length
    // numbers the source connection and the length of each text, then the
    // texts one after the other.
    std::string_view text(int which) const;
    std::uint32_t id() const;
    void set_id(std::uint32_t id);
    bool empty_slot() const { return !block_; }
    void release();

    char* block_ = nullptr; // from the note pool
};

} // namespace herald
