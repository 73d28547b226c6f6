#include "notes.hpp"

#include <algorithm>

namespace herald {

const Note* Notes::find(std::uint32_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &order_.at(it->second).second;
}

std::size_t Notes::text_bytes(const Note& note) {
    return note.app.size() + note.app_name.size() + note.summary.size() + note.body.size() +
           note.time.size();
}

std::optional<std::uint32_t> Notes::oldest() const {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->second.first;
}

const std::pair<std::uint32_t, Note>* Notes::next(Cursor& cursor) const {
    auto it = order_.lower_bound(cursor.next);
    if (it == order_.end() || it->first >= cursor.end) {
        cursor.next = cursor.end;
        return nullptr;
    }
    cursor.next = it->first + 1;
    return &it->second;
}

void Notes::put(std::uint32_t id, Note note) {
    take(id);
    text_bytes_ += text_bytes(note);
    std::uint64_t seq = next_++;
    if (note.source) by_source_[note.source->conn][note.source->key] = id;
    order_.emplace(seq, std::pair(id, std::move(note)));
    by_id_[id] = seq;
}

std::optional<Note> Notes::take(std::uint32_t id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    auto entry = order_.find(it->second);
    Note note = std::move(entry->second.second);
    order_.erase(entry);
    text_bytes_ -= text_bytes(note);
    by_id_.erase(it);
    if (note.source) {
        auto keys = by_source_.find(note.source->conn);
        keys->second.erase(note.source->key);
        if (keys->second.empty()) by_source_.erase(keys);
    }
    return note;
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
    std::ranges::sort(ids, {}, [&](std::uint32_t id) { return by_id_.at(id); });
    return ids;
}

} // namespace herald
