#include "records.hpp"

#include "gobj.hpp"
#include "text.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modem::records {

using tamsel::os_error;

std::string data_file(std::string_view name) {
    std::string file(name);
    tamsel::GStr p(g_build_filename(g_get_user_data_dir(), "tamsel", file.c_str(), nullptr));
    return p.str();
}

void make_parent(const std::string& path) {
    tamsel::GStr parent(g_path_get_dirname(path.c_str()));
    if (std::string_view(parent.get()) != ".") g_mkdir_with_parents(parent.get(), 0777);
}

namespace {

// Whether a file of `size` bytes ends in anything but a line feed: the tail
// of a record whose write was cut short (full disk, crash).
bool torn(int fd, off_t size) {
    if (size <= 0) return false;
    char last = '\n';
    ssize_t r;
    do r = ::pread(fd, &last, 1, size - 1);
    while (r < 0 && errno == EINTR);
    return r == 1 && last != '\n';
}

} // namespace

std::expected<void, std::string> append(const std::string& path, std::string_view line) {
    make_parent(path);

    // Close errors of a regular file after a complete write only repeat what
    // the write already told: the owner's close on the way out is enough.
    tamsel::Fd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(os_error(errno));
    // Writers take turns, so the look at the end and the write after it see
    // the same file. Without the lock (ENOLCK) appends still work, only a
    // torn write of another writer in between is not guarded against.
    int locked;
    while ((locked = ::flock(file.get(), LOCK_EX)) < 0 && errno == EINTR) {
    }
    struct stat st;
    off_t size = ::fstat(file.get(), &st) == 0 ? st.st_size : -1;

    // A damaged last line is ended in the same write as the new record, so
    // the record never joins it and only the torn one is lost.
    std::string out;
    out.reserve(line.size() + 1);
    if (torn(file.get(), size)) out += '\n';
    out += line;
    ssize_t written;
    do {
        written = ::write(file.get(), out.data(), out.size());
    } while (written < 0 && errno == EINTR);
    int write_error = errno;
    if (written >= 0 && static_cast<size_t>(written) == out.size()) return {};
    // What did go out of a short write is taken back, so no torn record of
    // ours stays behind to be read as a message or a call.
    if (written > 0 && locked == 0 && size >= 0) (void)::ftruncate(file.get(), size);
    return std::unexpected(os_error(written < 0 ? write_error : ENOSPC));
}

std::vector<std::string> lines(std::string_view contents) {
    std::vector<std::string> out;
    each_line(contents, [&out](std::string_view line) { out.emplace_back(line); });
    return out;
}

std::vector<std::string> read(const std::string& path) {
    gchar* data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) return {};
    tamsel::GStr owned(data);
    return lines(std::string_view(data, length));
}

namespace {

// How many bytes before the read position must be unchanged for the file to
// count as the one read before.
constexpr size_t GUARD_BYTES = 64;
// What a read from the end takes in at a time.
constexpr long long BLOCK = 64 * 1024;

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

} // namespace

Follower::Follower(std::string path) : path_(std::move(path)) {}

Follower::Change Follower::read(const std::function<bool(std::string_view)>& take) {
    Change change;
    tamsel::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Gone or unreadable: what was handed over is no longer the file.
        change.reset = offset_ > 0 || partial_;
        *this = Follower(std::move(path_));
        return change;
    }
    std::string probe;
    bool same =
        st.st_dev == dev_ && st.st_ino == ino_ && st.st_size >= offset_ &&
        read_at(fd.get(), offset_ - static_cast<long long>(guard_.size()), guard_.size(), probe) &&
        probe == guard_;
    if (!same) {
        change.reset = offset_ > 0 || partial_ || dev_ != 0;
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
    each_line(text.substr(0, complete), [&](std::string_view line) { take(line); });
    each_line(text.substr(complete),
              [&](std::string_view line) { partial_ = take(line) || partial_; });
    offset_ += static_cast<long long>(complete);
    if (complete > 0) {
        size_t keep = std::min(complete, GUARD_BYTES);
        guard_ = data.substr(complete - keep, keep);
    }
    return change;
}

Follower::Change Follower::read_back(const std::function<Taken(std::string_view)>& take) {
    if (dev_ != 0 || offset_ != 0 || partial_) {
        std::vector<std::string> lines;
        auto change = read([&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
        for (auto it = lines.rbegin(); it != lines.rend() && take(*it).more; ++it) {
        }
        return change;
    }
    tamsel::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    dev_ = st.st_dev;
    ino_ = st.st_ino;

    // Blocks from the end; `carry` is the tail of a line whose start lies in
    // the block before.
    long long end = st.st_size, complete = -1;
    std::string block, carry;
    bool more = true, failed = false;
    auto hand = [&](std::string_view line) {
        each_line(line, [&](std::string_view l) {
            if (more) more = take(l).more;
        });
    };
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
        std::string_view lines = std::string_view(text).substr(cut);
        if (complete < 0) {
            // The file's last line feed: what follows is a line still being written.
            size_t last = lines.rfind('\n');
            if (last == std::string_view::npos && start != 0) {
                carry = std::move(text);
                end = start;
                continue;
            }
            size_t upto = last == std::string_view::npos ? 0 : last + 1;
            complete = start + static_cast<long long>(cut + upto);
            each_line(lines.substr(upto), [&](std::string_view l) {
                Taken t = take(l);
                partial_ = t.record;
                more = t.more;
            });
            lines = lines.substr(0, upto);
        }
        // Newest first: the lines of this block from its end, each with its line feed.
        while (more && !lines.empty()) {
            size_t nl = lines.substr(0, lines.size() - 1).rfind('\n');
            size_t from = nl == std::string_view::npos ? 0 : nl + 1;
            hand(lines.substr(from));
            lines = lines.substr(0, from);
        }
        carry = text.substr(0, cut);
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

} // namespace modem::records
