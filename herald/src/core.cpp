#include "core.hpp"

#include <gobj.hpp>

#include <utility>

namespace herald::core {

std::uint32_t fresh_id(Core& core) {
    do {
        ++core.last_id;
    } while (core.last_id == 0 || core.notes.contains(core.last_id));
    return core.last_id;
}

std::uint32_t add(Core& core, Note note, std::uint32_t replaces_id) {
    bool replacing = replaces_id != 0 && core.notes.contains(replaces_id);
    // However much a client posts, the list stays bounded.
    if (!replacing && core.notes.size() >= max_notes)
        close(core, *core.notes.oldest(), reason_expired);
    std::uint32_t id = replacing ? replaces_id : fresh_id(core);
    // Subscribers treat an add line for a known id as the replacement.
    broadcast(core, protocol::add_line(id, note));
    core.notes.put(id, std::move(note));
    return id;
}

void close(Core& core, std::uint32_t id, std::uint32_t reason,
           std::optional<protocol::Action> feedback) {
    auto taken = core.notes.take(id);
    if (!taken) return;
    Note& note = *taken;
    broadcast(core, protocol::remove_line(id));
    if (!note.from_source()) {
        if (core.bus.closed) core.bus.closed(id, reason);
        return;
    }
    if (!feedback) return;
    Line line = line_of(protocol::feedback_line(*feedback, note.key()));
    std::lock_guard lock(core.sources.mutex);
    auto source = core.sources.map.find(note.conn());
    // A source that cannot take the line loses just that line.
    if (source != core.sources.map.end()) source->second->put(line);
}

void open(Core& core, std::uint32_t id) {
    const Note* note = core.notes.find(id);
    if (note && !note->from_source() && core.bus.invoked) core.bus.invoked(id);
    close(core, id, reason_closed_by_user, protocol::Action::open);
}

void dismiss(Core& core, std::uint32_t id) {
    close(core, id, reason_closed_by_user, protocol::Action::dismiss);
}

void post(Core& core, std::uint32_t conn, protocol::Post post) {
    std::uint32_t replaces = core.notes.of_source(conn, post.key).value_or(0);
    Note note(post.app, post.app_name, post.summary, post.body, now(),
              Source{conn, std::move(post.key)});
    add(core, std::move(note), replaces);
}

void remove(Core& core, std::uint32_t conn, std::string_view key) {
    if (auto id = core.notes.of_source(conn, key)) close(core, *id, reason_closed_by_call);
}

void broadcast(Core& core, std::string_view text) {
    // One copy of the line, however many subscribers.
    Line line = line_of(std::string(text));
    std::lock_guard lock(core.subscribers.mutex);
    std::erase_if(core.subscribers.list, [&](Subscriber& s) {
        if (s.peer->put(line) == Peer::Put::done) return false;
        s.peer->close();
        return true;
    });
}

// The live list goes out as the subscriber reads it, rendered from the notes
// themselves, so a subscriber that does not read costs a cursor, not a copy.
void subscribed(Core& core, std::uint64_t serial) {
    const Notes& notes = core.notes;
    if (notes.size() == 0) return;
    auto render = [&notes, cursor = notes.cursor()]() -> Line {
        auto entry = notes.next(*cursor);
        return entry ? line_of(protocol::add_line(entry->first, *entry->second)) : nullptr;
    };
    std::lock_guard lock(core.subscribers.mutex);
    for (auto& s : core.subscribers.list)
        if (s.serial == serial) s.peer->replay(render, notes.line_bytes());
}

void unsubscribed(Core& core, std::uint64_t serial) {
    std::lock_guard lock(core.subscribers.mutex);
    std::erase_if(core.subscribers.list, [&](Subscriber& s) {
        if (s.serial != serial) return false;
        s.peer->close();
        return true;
    });
}

void source_closed(Core& core, std::uint32_t conn) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(core.sources.mutex);
        auto it = core.sources.map.find(conn);
        if (it != core.sources.map.end()) {
            peer = std::move(it->second);
            core.sources.map.erase(it);
            peer->close();
        }
    }
    for (auto id : core.notes.of_source(conn)) close(core, id, reason_closed_by_call);
}

std::string now() {
    tamsel::DateTime t(g_date_time_new_now_local());
    if (!t) return {};
    return tamsel::GStr(g_date_time_format(t.get(), "%H:%M")).str();
}

} // namespace herald::core
