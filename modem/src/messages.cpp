#include "messages.hpp"

#include "records.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modem::messages {

std::string path() {
    return records::data_file("messages");
}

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

Follower::Follower(std::string path) : lines_(std::move(path)) {}

Follower::Change Follower::read() {
    Change change;
    // Only lines that are records are handed on (two TABs at least).
    auto lines = lines_.read([&change](std::string_view line) {
        size_t first = line.find('\t');
        if (first == std::string_view::npos || line.find('\t', first + 1) == std::string_view::npos)
            return false;
        change.records.append(line).push_back('\n');
        return true;
    });
    change.reset = lines.reset;
    change.dropped = lines.dropped ? 1 : 0;
    return change;
}

std::vector<Message> Follower::Change::added() const {
    std::vector<Message> out;
    each_record(records, [&out](std::string_view line) {
        if (auto m = parse(line)) out.push_back(std::move(*m));
    });
    return out;
}

std::vector<Message> all() {
    return Follower(path()).read().added();
}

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
