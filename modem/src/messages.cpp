#include "messages.hpp"

#include "records.hpp"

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

std::expected<void, std::string> add(GDateTime* when, bool incoming, std::string_view number,
                                     std::string_view text) {
    return records::append(path(), record(stamp(when), incoming, number, text));
}

std::vector<Message> all() {
    std::vector<Message> out;
    for (const auto& line : records::read(path()))
        if (auto m = parse(line)) out.push_back(std::move(*m));
    return out;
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
