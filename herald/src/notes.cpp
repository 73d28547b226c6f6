#include "notes.hpp"

#include <algorithm>

namespace herald {

namespace {
std::size_t hash(std::uint32_t id, std::size_t mask) {
    return std::size_t((std::uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}
// The table is grown before it is four fifths full.
bool crowded(std::size_t entries, std::size_t capacity) { return entries * 5 > capacity * 4; }
} // namespace

std::size_t Notes::text_bytes(const Note& note) {
    return note.app().size() + note.app_name().size() + note.summary().size() +
           note.body().size() + note.time().size();
}

std::size_t Notes::find_slot(std::uint32_t id) const {
    if (table_.empty()) return npos;
    std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(id, mask);; i = (i + 1) & mask) {
        if (table_[i].position == 0) return npos;
        if (table_[i].id == id) return i;
    }
}

void Notes::index(std::uint32_t id, std::size_t position) {
    std::size_t mask = table_.size() - 1;
    std::size_t i = hash(id, mask);
    while (table_[i].position != 0) i = (i + 1) & mask;
    table_[i] = {id, std::uint32_t(position + 1)};
}

void Notes::unindex(std::size_t i) {
    // Linear probing without tombstones: later entries of the same run move
    // up into the hole unless they already sit at or after their home.
    std::size_t mask = table_.size() - 1;
    table_[i].position = 0;
    for (std::size_t j = (i + 1) & mask; table_[j].position != 0; j = (j + 1) & mask) {
        std::size_t home = hash(table_[j].id, mask);
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        table_[i] = table_[j];
        table_[j].position = 0;
        i = j;
    }
}

void Notes::rebuild_index(std::size_t capacity) {
    table_.assign(capacity, Slot{0, 0});
    for (std::size_t p = 0; p < order_.size(); ++p)
        if (!order_[p].empty_slot()) index(order_[p].id(), p);
}

const Note* Notes::find(std::uint32_t id) const {
    std::size_t slot = find_slot(id);
    return slot == npos ? nullptr : &order_[table_[slot].position - 1];
}

void Notes::put(std::uint32_t id, Note note) {
    take(id);
    if (note.empty_slot()) note = Note();
    note.set_id(id);
    if (table_.empty() || crowded(live_ + 1, table_.size()))
        rebuild_index(std::max<std::size_t>(16, table_.size() * 2));
    text_bytes_ += text_bytes(note);
    if (note.from_source()) by_source_[note.conn()][note.key()] = id;
    order_.push_back(std::move(note));
    ++live_;
    index(id, order_.size() - 1);
}

std::optional<Note> Notes::take(std::uint32_t id) {
    std::size_t slot = find_slot(id);
    if (slot == npos) return std::nullopt;
    Note note = std::move(order_[table_[slot].position - 1]);
    unindex(slot);
    --live_;
    text_bytes_ -= text_bytes(note);
    if (note.from_source()) {
        auto keys = by_source_.find(note.conn());
        keys->second.erase(note.key());
        if (keys->second.empty()) by_source_.erase(keys);
    }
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
    std::size_t capacity = 16;
    while (crowded(live_ + 1, capacity)) capacity *= 2;
    rebuild_index(capacity);
}

std::optional<std::uint32_t> Notes::oldest() const {
    while (head_ < order_.size() && order_[head_].empty_slot()) ++head_;
    if (head_ == order_.size()) return std::nullopt;
    return order_[head_].id();
}

std::optional<std::uint32_t> Notes::of_source(std::uint32_t conn, std::string_view key) const {
    auto keys = by_source_.find(conn);
    if (keys == by_source_.end()) return std::nullopt;
    auto it = keys->second.find(key);
    if (it == keys->second.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint32_t> Notes::of_source(std::uint32_t conn) const {
    std::vector<std::uint32_t> ids;
    auto keys = by_source_.find(conn);
    if (keys == by_source_.end()) return ids;
    for (const auto& [key, id] : keys->second) ids.push_back(id);
    std::ranges::sort(ids, {}, [&](std::uint32_t id) { return table_[find_slot(id)].position; });
    return ids;
}

Notes::Cursor::Cursor(const Notes& notes, std::size_t end) : notes_(notes), end_(end) {
    notes_.cursors_.push_back(this);
}

Notes::Cursor::~Cursor() { std::erase(notes_.cursors_, this); }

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
