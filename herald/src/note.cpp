#include "note.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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

// Hands out small blocks carved from big pages, with a free list per size
// in steps of 8 bytes; a freed block waits for the next note of its size.
// The pages stay for the life of the process: the list is bounded, and so
// is what it ever held at once.
class Pool {
  public:
    static constexpr std::size_t grain = 8, largest = 256, page = 256 << 10;

    static Pool& get() {
        static Pool* pool = new Pool; // never destroyed: notes may outlive statics
        return *pool;
    }
    char* take(std::size_t size) {
        std::size_t rounded = round(size);
        if (rounded > largest) return static_cast<char*>(::operator new(size));
        std::lock_guard lock(mutex_);
        Free*& list = free_[rounded / grain];
        if (list) {
            ASAN_UNPOISON_MEMORY_REGION(list, rounded);
            return reinterpret_cast<char*>(std::exchange(list, list->next));
        }
        if (left_ < rounded) {
            pages_.push_back(static_cast<char*>(::operator new(page)));
            next_ = pages_.back();
            left_ = page;
            ASAN_POISON_MEMORY_REGION(next_, page);
        }
        left_ -= rounded;
        ASAN_UNPOISON_MEMORY_REGION(next_, rounded);
        return std::exchange(next_, next_ + rounded);
    }
    void give(char* block, std::size_t size) {
        std::size_t rounded = round(size);
        if (rounded > largest) return ::operator delete(block);
        std::lock_guard lock(mutex_);
        Free*& list = free_[rounded / grain];
        list = new (block) Free{list};
        // A freed block is off limits to the address sanitizer too.
        ASAN_POISON_MEMORY_REGION(block, rounded);
    }

  private:
    struct Free {
        Free* next;
    };
    static std::size_t round(std::size_t size) { return (size + grain - 1) / grain * grain; }
    std::mutex mutex_;
    std::array<Free*, largest / grain + 1> free_{};
    std::vector<char*> pages_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// The block's size, read from its header.
std::size_t block_size(const char* block) {
    const char* in = block + 4;
    bool sourced = get_number(in) != 0;
    std::size_t size = 0;
    for (int i = 0; i < (sourced ? texts : texts - 1); ++i) size += get_number(in);
    return std::size_t(in - block) + size;
}

} // namespace

void Note::release() {
    if (!block_) return;
    char* block = std::exchange(block_, nullptr);
    Pool::get().give(block, block_size(block));
}

Note::Note() : Note({}, {}, {}, {}, {}) {}

Note::Note(std::string_view app, std::string_view app_name, std::string_view summary,
           std::string_view body, std::string_view time, std::optional<Source> source) {
    std::string_view parts[texts] = {
        app,  app_name, summary,
        body, time,     source ? std::string_view(source->key) : std::string_view()};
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
    // Never under the size of a free-list link.
    block_ = Pool::get().take(std::max(used + size, sizeof(void*)));
    char* out = block_;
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
    const char* in = block_ + 4;
    return std::uint32_t(get_number(in));
}

std::string_view Note::text(int which) const {
    if (!block_) return {};
    const char* in = block_ + 4;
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

std::uint32_t Note::id() const {
    std::uint32_t id;
    std::memcpy(&id, block_, 4);
    return id;
}

void Note::set_id(std::uint32_t id) {
    std::memcpy(block_, &id, 4);
}

} // namespace herald
