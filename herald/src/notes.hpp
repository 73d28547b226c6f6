// The live notifications in order of arrival. Kept indexed by id and by
// (source, key) so a long list costs a lookup, not a scan, per change: a
// source that floods posts and then hangs up must not stall the bus. The
// list itself is a vector of notes with gaps where notes went, closed up
// once the gaps are the larger part, and the indexes open-addressing tables
// of positions: a few bytes per note beside the note's own block.
#pragma once

#include "note.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace herald {

class Notes {
  public:
    Notes() = default;
    Notes(const Notes&) = delete;
    Notes& operator=(const Notes&) = delete;

    bool contains(std::uint32_t id) const { return find_id(id) != npos; }
    const Note* find(std::uint32_t id) const;
    // Removes any entry with `id` and appends (id, note) at the end.
    void put(std::uint32_t id, Note note);
    // Removes the entry with `id` and gives its note.
    std::optional<Note> take(std::uint32_t id);
    // The id of source `conn`'s notification named `key`.
    std::optional<std::uint32_t> of_source(std::uint32_t conn, std::string_view key) const;
    // The ids of all of source `conn`'s notifications, oldest first.
    std::vector<std::uint32_t> of_source(std::uint32_t conn) const;
    std::size_t size() const { return live_; }
    // The id of the oldest entry.
    std::optional<std::uint32_t> oldest() const;
    // About the bytes the add lines of every entry take.
    std::size_t line_bytes() const { return text_bytes_ + line_overhead * size(); }

    // Calls f(id, note) for every entry, oldest first.
    template <typename F>
    void each(F f) const {
        for (const Note& note : order_)
            if (!note.empty_slot()) f(note.id(), note);
    }

    // A walk over the entries that were there when it began, oldest first,
    // skipping those that went (or moved to the end) since. It stays valid
    // whatever is put or taken meanwhile, and must not outlive the list.
    class Cursor {
      public:
        ~Cursor();
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;

      private:
        friend class Notes;
        Cursor(const Notes& notes, std::size_t end);
        const Notes& notes_;
        std::size_t next_ = 0, end_; // positions in order_, end_ excluded
    };
    std::shared_ptr<Cursor> cursor() const;
    // The next entry of the walk, or nothing once it is done.
    std::optional<std::pair<std::uint32_t, const Note*>> next(Cursor& cursor) const;

  private:
    // "add", the id and the TABs and line feed around the texts.
    static constexpr std::size_t line_overhead = 20;
    static constexpr std::size_t npos = std::size_t(-1);
    static std::size_t text_bytes(const Note& note);

    // An open-addressing table of positions in order_ (plus one; 0 marks an
    // empty slot), its size a power of two. What a slot stands for is read
    // from the note at that position.
    struct Table {
        std::vector<std::uint32_t> slots;
        std::size_t entries = 0;
    };
    static std::size_t hash_id(std::uint32_t id);
    static std::size_t hash_key(std::uint32_t conn, std::string_view key);
    std::size_t id_hash_at(std::size_t position) const;
    std::size_t key_hash_at(std::size_t position) const;
    template <typename Match>
    static std::size_t find_in(const Table& table, std::size_t hash, Match match);
    static void insert_in(Table& table, std::size_t hash, std::size_t position);
    template <typename HashAt>
    static void erase_in(Table& table, std::size_t slot, HashAt hash_at);
    // Remakes both tables, roomy enough for one more entry each.
    void rebuild_tables();
    std::size_t find_id(std::uint32_t id) const; // the note's position, or npos
    // Closes the gaps in order_, moving the cursors along.
    void compact();

    std::vector<Note> order_; // by arrival; taken notes leave an empty slot
    std::size_t live_ = 0;
    Table by_id_;
    Table by_key_; // the notes from sources, by (connection, key)
    std::unordered_map<std::uint32_t, std::uint32_t> per_source_; // notes of each source
    mutable std::size_t head_ = 0; // no note before this position in order_
    std::size_t text_bytes_ = 0;
    mutable std::vector<Cursor*> cursors_;
};

} // namespace herald
