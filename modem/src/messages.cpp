#include "messages.hpp"

#include "records.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modem::messages {

std::string path() { return records::data_file("messages"); }

std::string stamp(GDateTime* when) {
    tamsel::GStr text(when ? g_date_time_format(when, "%Y-%m-%d %H:%M") : nullptr);
    return text.str();
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += ' ';
        else
            out += c;
    }
    return out;
}

std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
        } else if (i + 1 < field.size()) {
            ++i;
            out += field[i] == 'n' ? '\n' : field[i];
        }
    }
    return out;
}

std::string stored_number(std::string_view number) {
    std::string clean(number);
    for (char& c : clean)
        if (c == '\t' || c == '\n') c = ' ';
    return clean;
}

std::string record(std::string_view time, bool incoming, std::string_view number,
                   std::string_view text) {
    std::string clean = stored_number(number);
    std::string line;
    line.reserve(time.size() + clean.size() + text.size() + 8);
    line.append(time).append("\t").append(incoming ? "in" : "out").append("\t");
    line.append(clean).append("\t").append(escape(text)).append("\n");
    return line;
}

std::optional<Message> parse(std::string_view line) {
    size_t first = line.find('\t');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    Message m;
    m.time = line.substr(0, first);
    m.incoming = line.substr(first + 1, second - first - 1) == "in";
    size_t third = line.find('\t', second + 1);
    if (third == std::string_view::npos) {
        m.number = line.substr(second + 1);
    } else {
        m.number = line.substr(second + 1, third - second - 1);
        m.text = unescape(line.substr(third + 1));
    }
    return m;
}

std::string_view number_of(std::string_view line) {
    size_t first = line.find('\t');
    size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) return {};
    size_t third = line.find('\t', second + 1);
    return line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
}

std::expected<void, std::string> add(GDateTime* when, bool incoming, std::string_view number,
                                     std::string_view text) {
    return records::append(path(), record(stamp(when), incoming, number, text));
}

namespace {

// How many bytes before the read position must be unchanged for the file to
// count as the one read before.
constexpr long long GUARD_BYTES = 64;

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

Follower::Change Follower::read() {
    Change change;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        // Gone or unreadable: what was shown is no longer the store.
        if (offset_ > 0 || partial_) change.reset = true;
        offset_ = 0;
        partial_ = false;
        guard_.clear();
        dev_ = ino_ = 0;
        return change;
    }
    std::string probe;
    bool same = st.st_dev == dev_ && st.st_ino == ino_ && st.st_size >= offset_ &&
                read_at(fd, offset_ - static_cast<long long>(guard_.size()), guard_.size(), probe) &&
                probe == guard_;
    if (!same) {
        change.reset = offset_ > 0 || partial_ || dev_ != 0;
        offset_ = 0;
        guard_.clear();
        partial_ = false;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    if (partial_) change.dropped = 1;
    partial_ = false;

    std::string data;
    read_at(fd, offset_, static_cast<size_t>(st.st_size - offset_), data);
    ::close(fd);

    size_t complete = data.rfind('\n');
    complete = complete == std::string::npos ? 0 : complete + 1;
    // Only lines that are records are handed on (two TABs at least).
    auto keep = [&change](std::string_view line) {
        size_t first = line.find('\t');
        if (first == std::string_view::npos || line.find('\t', first + 1) == std::string_view::npos)
            return false;
        change.records.append(line).push_back('\n');
        return true;
    };
    change.records.reserve(complete + 64);
    records::each_line(std::string_view(data).substr(0, complete), keep);
    // A last line without its line feed counts as it stands, until the
    // next read sees how it ends.
    if (complete < data.size())
        records::each_line(std::string_view(data).substr(complete),
                           [&](std::string_view line) { partial_ = keep(line) || partial_; });
    offset_ += static_cast<long long>(complete);
    if (complete > 0) {
        size_t keep = std::min<size_t>(complete, GUARD_BYTES);
        guard_ = data.substr(complete - keep, keep);
    } else if (!same) {
        guard_.clear();
    }
    return change;
}

std::vector<Message> Follower::Change::added() const {
    std::vector<Message> out;
    each_record(records, [&out](std::string_view line) {
        if (auto m = parse(line)) out.push_back(std::move(*m));
    });
    return out;
}

std::vector<Message> all() { return Follower(path()).read().added(); }

tamsel::Ref<GFileMonitor> watch(std::function<void()> callback) {
    std::string p = path();
    records::make_parent(p);
    auto file = tamsel::Ref<GFile>::adopt(g_file_new_for_path(p.c_str()));
    auto monitor = tamsel::Ref<GFileMonitor>::adopt(
        g_file_monitor_file(file.get(), G_FILE_MONITOR_NONE, nullptr, nullptr));
    if (!monitor) return {};
    tamsel::connect(
        monitor.get(), "changed",
        [callback = std::move(callback)](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event) {
            if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT ||
                event == G_FILE_MONITOR_EVENT_CREATED)
                callback();
        });
    return monitor;
}

} // namespace modem::messages
