#include "log.hpp"

#include "messages.hpp"
#include "records.hpp"
#include "text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace phone::log {

std::string path() { return modem::records::data_file("calls"); }

std::string line(GDateTime* when, std::string_view number, bool incoming, bool answered,
                 std::uint64_t duration) {
    std::string out = modem::messages::stamp(when);
    out += incoming ? "\tin\t" : "\tout\t";
    out += answered ? "1\t" : "0\t";
    out += std::to_string(duration);
    out += '\t';
    // Not escaped: a TAB or line feed in the number (the network's to choose)
    // becomes a space rather than cut the record short or forge another.
    out += modem::messages::stored_number(number);
    out += '\n';
    return out;
}

namespace {

// One record's fields, if the line has at least five.
std::optional<Entry> entry(std::string_view row) {
    std::string_view fields[5];
    size_t n = 0;
    for (; n < 5; ++n) {
        auto tab = row.find('\t');
        fields[n] = row.substr(0, tab);
        if (tab == std::string_view::npos) break;
        row.remove_prefix(tab + 1);
    }
    if (n < 4) return std::nullopt;
    // The fifth field ends at the next TAB; later fields are not ours.
    if (n == 5) fields[4] = fields[4].substr(0, fields[4].find('\t'));
    return Entry{.time = std::string(fields[0]),
                 .number = std::string(fields[4]),
                 .incoming = fields[1] == "in",
                 .answered = fields[2] == "1"};
}

// Calls `f` with each line of `text` (carriage return before the line feed
// dropped, invalid UTF-8 replaced); a last line without line feed counts.
template <typename F>
void each_line(std::string_view text, F f) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view row = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && row.ends_with('\r')) row.remove_suffix(1);
        if (g_utf8_validate_len(row.data(), row.size(), nullptr))
            f(row);
        else
            f(std::string_view(tamsel::valid_utf8(row)));
    }
}

} // namespace

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> out;
    each_line(text, [&](std::string_view row) {
        if (auto e = entry(row)) out.push_back(std::move(*e));
    });
    return out;
}

void add(std::string_view number, bool incoming, bool answered, std::uint64_t duration) {
    modem::messages::DateTime now(g_date_time_new_now_local());
    std::string record = line(now.get(), number, incoming, answered, duration);
    // A log that cannot be written loses this one record; the call itself is over.
    (void)modem::records::append(path(), record);
}

std::vector<Entry> entries() {
    std::vector<Entry> out;
    Follower(path()).read([&](Entry e) { out.push_back(std::move(e)); });
    return out;
}

namespace {

// How many bytes before the read position must be unchanged for the file to
// count as the one read before.
constexpr size_t GUARD_BYTES = 64;

bool read_at(int fd, long long offset, size_t length, std::string& out) {
    out.resize(length);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    out.resize(done);
    return done == length;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

Follower::Follower(std::string path) : path_(std::move(path)) {}

Follower::Change Follower::read(const std::function<void(Entry)>& take) {
    Change change;
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Gone or unreadable: what was handed over is no longer the log.
        change.reset = offset_ > 0 || partial_;
        *this = Follower(std::move(path_));
        return change;
    }
    std::string probe;
    bool same = st.st_dev == dev_ && st.st_ino == ino_ && st.st_size >= offset_ &&
                read_at(fd.get(), offset_ - static_cast<long long>(guard_.size()), guard_.size(),
                        probe) &&
                probe == guard_;
    if (!same) {
        change.reset = offset_ > 0 || partial_;
        offset_ = 0;
        guard_.clear();
        partial_ = false;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    change.dropped = std::exchange(partial_, false);

    std::string data;
    read_at(fd.get(), offset_, static_cast<size_t>(st.st_size - offset_), data);
    size_t complete = data.rfind('\n');
    complete = complete == std::string::npos ? 0 : complete + 1;
    std::string_view text(data);
    each_line(text.substr(0, complete), [&](std::string_view row) {
        if (auto e = entry(row)) take(std::move(*e));
    });
    // A last line without its line feed counts as it stands, until the next
    // read sees how it ends.
    each_line(text.substr(complete), [&](std::string_view row) {
        if (auto e = entry(row)) {
            take(std::move(*e));
            partial_ = true;
        }
    });
    offset_ += static_cast<long long>(complete);
    if (complete > 0) {
        size_t keep = std::min(complete, GUARD_BYTES);
        guard_ = data.substr(complete - keep, keep);
    }
    return change;
}

Follower::Change Follower::read_back(const std::function<bool(Entry)>& take) {
    if (dev_ != 0 || offset_ != 0 || partial_) {
        std::vector<Entry> all;
        auto change = read([&](Entry e) { all.push_back(std::move(e)); });
        for (auto it = all.rbegin(); it != all.rend() && take(std::move(*it)); ++it) {
        }
        return change;
    }
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    dev_ = st.st_dev;
    ino_ = st.st_ino;

    // Blocks from the end; `carry` is the start of a line whose beginning
    // lies in the block before.
    constexpr long long BLOCK = 64 * 1024;
    long long end = st.st_size, complete = -1;
    std::string block, carry;
    bool more = true;
    bool failed = false;
    while (end > 0 && more) {
        long long start = std::max(0LL, end - BLOCK);
        if (!read_at(fd.get(), start, static_cast<size_t>(end - start), block)) {
            failed = true;
            break;
        }
        std::string text = block + carry;
        size_t cut = start == 0 ? 0 : text.find('\n');
        if (cut == std::string::npos) { // one line longer than a block
            carry = std::move(text);
            end = start;
            continue;
        }
        if (start != 0) ++cut;
        carry = text.substr(0, cut);
        std::string_view lines = std::string_view(text).substr(cut);
        if (complete < 0) {
            // The log's last line feed: what follows is a line still being written.
            size_t last = lines.rfind('\n');
            size_t upto = last == std::string_view::npos ? 0 : last + 1;
            if (last == std::string_view::npos && start != 0) {
                carry = std::move(text);
                end = start;
                continue;
            }
            complete = start + static_cast<long long>(cut + upto);
            std::string_view tail = lines.substr(upto);
            lines = lines.substr(0, upto);
            each_line(tail, [&](std::string_view row) {
                if (auto e = entry(row)) {
                    partial_ = true;
                    more = take(std::move(*e));
                }
            });
        }
        // Newest first: the lines of this block from its end.
        while (more && !lines.empty()) {
            // The last line with its line feed, and what comes before it.
            size_t nl = lines.substr(0, lines.size() - 1).rfind('\n');
            size_t from = nl == std::string_view::npos ? 0 : nl + 1;
            std::string_view row = lines.substr(from);
            lines = lines.substr(0, from);
            each_line(row, [&](std::string_view r) {
                if (!more) return;
                if (auto e = entry(r)) more = take(std::move(*e));
            });
        }
        end = start;
    }
    if (complete < 0) complete = 0;
    offset_ = complete;
    size_t keep = static_cast<size_t>(std::min<long long>(complete, GUARD_BYTES));
    if (failed || !read_at(fd.get(), complete - static_cast<long long>(keep), keep, guard_)) {
        // Changed under us: the next read voids what was handed over and
        // starts again from the beginning.
        *this = Follower(std::move(path_));
        partial_ = true;
    }
    return {};
}

} // namespace phone::log
