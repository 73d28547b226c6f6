#include "note.hpp"

#include <cstring>

namespace herald {

namespace {

constexpr int texts = 6; // app, app_name, summary, body, time, key

std::size_t put_number(char* out, std::uint64_t value) {
    std::size_t n = 0;
    do {
        char byte = char(value & 0x7f);
        value >>= 7;
        out[n++] = char(byte | (value ? 0x80 : 0));
    } while (value);
    return n;
}

std::uint64_t get_number(const char*& in) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        auto byte = static_cast<unsigned char>(*in++);
        value |= std::uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
}

} // namespace

Note::Note() : Note({}, {}, {}, {}, {}) {}

Note::Note(std::string_view app, std::string_view app_name, std::string_view summary,
           std::string_view body, std::string_view time, std::optional<Source> source) {
    std::string_view parts[texts] = {app, app_name, summary, body, time,
                                     source ? std::string_view(source->key) : std::string_view()};
    int count = source ? texts : texts - 1;
    // Header: the id, the connection and the lengths, ten bytes at most each.
    char header[4 + 10 * (texts + 1)] = {};
    std::size_t used = 4;
    used += put_number(header + used, source ? source->conn : 0);
    std::size_t size = 0;
    for (int i = 0; i < count; ++i) {
        used += put_number(header + used, parts[i].size());
        size += parts[i].size();
    }
    block_.reset(new char[used + size]);
    char* out = block_.get();
    std::memcpy(out, header, used);
    out += used;
    for (int i = 0; i < count; ++i) {
        if (parts[i].empty()) continue; // may have no storage at all
        std::memcpy(out, parts[i].data(), parts[i].size());
        out += parts[i].size();
    }
}

std::uint32_t Note::conn() const {
    if (!block_) return 0;
    const char* in = block_.get() + 4;
    return std::uint32_t(get_number(in));
}

std::string_view Note::text(int which) const {
    if (!block_) return {};
    const char* in = block_.get() + 4;
    bool sourced = get_number(in) != 0;
    int count = sourced ? texts : texts - 1;
    if (which >= count) return {};
    std::size_t lengths[texts];
    for (int i = 0; i < count; ++i) lengths[i] = get_number(in);
    for (int i = 0; i < which; ++i) in += lengths[i];
    return {in, lengths[which]};
}

std::optional<Source> Note::source() const {
    if (!from_source()) return std::nullopt;
    return Source{conn(), std::string(key())};
}

bool Note::operator==(const Note& other) const {
    if (conn() != other.conn()) return false;
    for (int i = 0; i < texts; ++i)
        if (text(i) != other.text(i)) return false;
    return true;
}

std::uint32_t Note::id() const {
    std::uint32_t id;
    std::memcpy(&id, block_.get(), 4);
    return id;
}

void Note::set_id(std::uint32_t id) { std::memcpy(block_.get(), &id, 4); }

} // namespace herald
