// The live notifications in order of arrival. Kept indexed by id and by
// (source, key) so a long list costs a lookup, not a scan, per change: a
// source that floods posts and then hangs up must not stall the bus.
#pragma once

#include "note.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace herald {

class Notes {
public:
    bool contains(std::uint32_t id) const { return by_id_.contains(id); }
    const Note* find(std::uint32_t id) const;
    // Removes any entry with `id` and appends (id, note) at the end.
    void put(std::uint32_t id, Note note);
    // Removes the entry with `id` and gives its note.
    std::optional<Note> take(std::uint32_t id);
    // The id of source `conn`'s notification named `key`.
    std::optional<std::uint32_t> of_source(std::uint32_t conn, std::string_view key) const;
    // The ids of all of source `conn`'s notifications, oldest first.
    std::vector<std::uint32_t> of_source(std::uint32_t conn) const;
    std::size_t size() const { return by_id_.size(); }
    // The id of the oldest entry.
    std::optional<std::uint32_t> oldest() const;
    // About the bytes the add lines of every entry take.
    std::size_t line_bytes() const { return text_bytes_ + line_overhead * size(); }

    // A place in the list that stays valid whatever is put or taken: a walk
    // over the entries that were there when it began, skipping those that
    // went (or moved to the end) since.
    struct Cursor {
        std::uint64_t next = 0, end = 0;
    };
    Cursor cursor() const { return {0, next_}; }
    // The next entry of the walk, or nothing once it is done.
    const std::pair<std::uint32_t, Note>* next(Cursor& cursor) const;

    // Calls f(id, note) for every entry, oldest first.
    template <typename F>
    void each(F f) const {
        for (const auto& [seq, entry] : order_) f(entry.first, entry.second);
    }

private:
    // "add", the id and the TABs and line feed around the texts.
    static constexpr std::size_t line_overhead = 20;
    static std::size_t text_bytes(const Note& note);

    std::map<std::uint64_t, std::pair<std::uint32_t, Note>> order_; // by arrival
    std::unordered_map<std::uint32_t, std::uint64_t> by_id_;
    std::unordered_map<std::uint32_t, std::map<std::string, std::uint32_t, std::less<>>> by_source_;
    std::uint64_t next_ = 0;
    std::size_t text_bytes_ = 0;
};

} // namespace herald
