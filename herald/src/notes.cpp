#include "notes.hpp"

#include <algorithm>

namespace herald {

namespace {
// The table is grown before it is four fifths full.
bool crowded(std::size_t entries, std::size_t capacity) {
    return entries * 5 > capacity * 4;
}
} // namespace

std::size_t Notes::text_bytes(const Note& note) {
    return note.app().size() + note.app_name().size() + note.summary().size() + note.body().size() +
           note.time().size();
}

std::size_t Notes::hash_id(std::uint32_t id) {
    return std::size_t((std::uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32);
}

std::size_t Notes::hash_key(std::uint32_t conn, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ conn; // FNV-1a over the key
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    return std::size_t(h ^ (h >> 32));
}

std::size_t Notes::id_hash_at(std::size_t position) const {
    return hash_id(order_[position].id());
}

std::size_t Notes::key_hash_at(std::size_t position) const {
    return hash_key(order_[position].conn(), order_[position].key());
}

template <typename Match>
std::size_t Notes::find_in(const Table& table, std::size_t hash, Match match) {
    if (table.slots.empty()) return npos;
    std::size_t mask = table.slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (table.slots[i] == 0) return npos;
        if (match(std::size_t(table.slots[i] - 1))) return i;
    }
}

void Notes::insert_in(Table& table, std::size_t hash, std::size_t position) {
    std::size_t mask = table.slots.size() - 1;
    std::size_t i = hash & mask;
    while (table.slots[i] != 0) i = (i + 1) & mask;
    table.slots[i] = std::uint32_t(position + 1);
    ++table.entries;
}

template <typename HashAt>
void Notes::erase_in(Table& table, std::size_t i, HashAt hash_at) {
    // Linear probing without tombstones: later entries of the same run move
    // up into the hole unless they already sit at or after their home.
    std::size_t mask = table.slots.size() - 1;
    table.slots[i] = 0;
    --table.entries;
    for (std::size_t j = (i + 1) & mask; table.slots[j] != 0; j = (j + 1) & mask) {
        std::size_t home = hash_at(std::size_t(table.slots[j] - 1)) & mask;
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        table.slots[i] = std::exchange(table.slots[j], 0);
        i = j;
    }
}

void Notes::rebuild_tables() {
    std::size_t sourced = 0;
    for (const auto& [conn, count] : per_source_) sourced += count;
    auto remake = [](Table& table, std::size_t entries) {
        std::size_t capacity = 16;
        while (crowded(entries + 1, capacity)) capacity *= 2;
        table.slots.assign(capacity, 0);
        table.entries = 0;
    };
    remake(by_id_, live_);
    remake(by_key_, sourced);
    for (std::size_t p = 0; p < order_.size(); ++p) {
        if (order_[p].empty_slot()) continue;
        insert_in(by_id_, id_hash_at(p), p);
        if (order_[p].from_source()) insert_in(by_key_, key_hash_at(p), p);
    }
}

std::size_t Notes::find_id(std::uint32_t id) const {
    std::size_t slot =
        find_in(by_id_, hash_id(id), [&](std::size_t p) { return order_[p].id() == id; });
    return slot == npos ? npos : by_id_.slots[slot] - 1;
}

const Note* Notes::find(std::uint32_t id) const {
    std::size_t position = find_id(id);
    return position == npos ? nullptr : &order_[position];
}

void Notes::put(std::uint32_t id, Note note) {
    take(id);
    if (note.empty_slot()) note = Note();
    note.set_id(id);
    bool sourced = note.from_source();
    if (sourced) ++per_source_[note.conn()];
    ++live_;
    if (by_id_.slots.empty() || crowded(by_id_.entries + 1, by_id_.slots.size()) ||
        (sourced && crowded(by_key_.entries + 1, by_key_.slots.size())))
        rebuild_tables();
    text_bytes_ += text_bytes(note);
    order_.push_back(std::move(note));
    std::size_t p = order_.size() - 1;
    insert_in(by_id_, id_hash_at(p), p);
    if (sourced) insert_in(by_key_, key_hash_at(p), p);
}

std::optional<Note> Notes::take(std::uint32_t id) {
    std::size_t slot =
        find_in(by_id_, hash_id(id), [&](std::size_t p) { return order_[p].id() == id; });
    if (slot == npos) return std::nullopt;
    std::size_t position = by_id_.slots[slot] - 1;
    erase_in(by_id_, slot, [&](std::size_t p) { return id_hash_at(p); });
    if (order_[position].from_source()) {
        std::size_t key_slot =
            find_in(by_key_, key_hash_at(position), [&](std::size_t p) { return p == position; });
        erase_in(by_key_, key_slot, [&](std::size_t p) { return key_hash_at(p); });
        auto count = per_source_.find(order_[position].conn());
        if (--count->second == 0) per_source_.erase(count);
    }
    Note note = std::move(order_[position]);
    --live_;
    text_bytes_ -= text_bytes(note);
    std::size_t gaps = order_.size() - live_;
    if (gaps > live_ && gaps >= 64) compact();
    return note;
}

void Notes::compact() {
    // A cursor's places move to where the first note at or after them ends
    // up, so each walk keeps exactly its remaining notes.
    std::vector<std::size_t*> places;
    for (Cursor* c : cursors_) {
        places.push_back(&c->next_);
        places.push_back(&c->end_);
    }
    std::ranges::sort(places, {}, [](std::size_t* p) { return *p; });
    auto place = places.begin();
    std::size_t kept = 0;
    for (std::size_t p = 0; p < order_.size(); ++p) {
        for (; place != places.end() && **place <= p; ++place) **place = kept;
        if (order_[p].empty_slot()) continue;
        if (kept != p) order_[kept] = std::move(order_[p]);
        ++kept;
    }
    for (; place != places.end(); ++place) **place = kept;
    order_.resize(kept);
    if (order_.capacity() > 2 * kept + 64) order_.shrink_to_fit();
    head_ = 0;
    rebuild_tables();
}

std::optional<std::uint32_t> Notes::oldest() const {
    while (head_ < order_.size() && order_[head_].empty_slot()) ++head_;
    if (head_ == order_.size()) return std::nullopt;
    return order_[head_].id();
}

std::optional<std::uint32_t> Notes::of_source(std::uint32_t conn, std::string_view key) const {
    std::size_t slot = find_in(by_key_, hash_key(conn, key), [&](std::size_t p) {
        return order_[p].conn() == conn && order_[p].key() == key;
    });
    if (slot == npos) return std::nullopt;
    return order_[by_key_.slots[slot] - 1].id();
}

std::vector<std::uint32_t> Notes::of_source(std::uint32_t conn) const {
    std::vector<std::uint32_t> ids;
    // Most sources that go have no notes left; the others cost one pass.
    if (!per_source_.contains(conn)) return ids;
    each([&](std::uint32_t id, const Note& note) {
        if (note.conn() == conn) ids.push_back(id);
    });
    return ids;
}

Notes::Cursor::Cursor(const Notes& notes, std::size_t end) : notes_(notes), end_(end) {
    notes_.cursors_.push_back(this);
}

Notes::Cursor::~Cursor() {
    std::erase(notes_.cursors_, this);
}

std::shared_ptr<Notes::Cursor> Notes::cursor() const {
    return std::shared_ptr<Cursor>(new Cursor(*this, order_.size()));
}

std::optional<std::pair<std::uint32_t, const Note*>> Notes::next(Cursor& cursor) const {
    while (cursor.next_ < cursor.end_ && cursor.next_ < order_.size()) {
        const Note& note = order_[cursor.next_++];
        if (!note.empty_slot()) return std::pair(note.id(), &note);
    }
    cursor.next_ = cursor.end_;
    return std::nullopt;
}

} // namespace herald
