#include "protocol.hpp"

#include <text.hpp>

#include <vector>

namespace herald::protocol {

std::string field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\t')
            out += ' ';
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string add_line(std::uint32_t id, const Note& note) {
    std::string line = "add\t" + std::to_string(id);
    for (std::string_view text : {note.app(), note.app_name(), note.summary(), note.body()}) {
        line += '\t';
        line += field(text);
    }
    line += '\t';
    line += note.time();
    return line;
}

std::string remove_line(std::uint32_t id) {
    return "remove\t" + std::to_string(id);
}

std::optional<std::uint32_t> parse_id(std::string_view text) {
    return tamsel::parse_number<std::uint32_t>(text, {.plus = true});
}

namespace {

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}
} // namespace

std::optional<Command> parse_command(std::string_view line) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto verb = line.substr(0, tab);
    Action action;
    if (verb == "open")
        action = Action::open;
    else if (verb == "dismiss")
        action = Action::dismiss;
    else
        return std::nullopt;
    auto id = parse_id(tamsel::trim_ascii(line.substr(tab + 1)));
    if (!id) return std::nullopt;
    return Command{action, *id};
}

std::string unescape_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<Request> parse_source_line(std::string_view line) {
    auto f = split_tabs(line);
    if (f.size() == 2 && f[0] == "remove") return Remove{std::string(f[1])};
    if (f.size() == 6 && f[0] == "post")
        return Post{std::string(f[1]), std::string(f[2]), std::string(f[3]),
                    unescape_newlines(f[4]), unescape_newlines(f[5])};
    return std::nullopt;
}

std::string feedback_line(Action action, std::string_view key) {
    std::string line(action == Action::open ? "open" : "dismiss");
    line += '\t';
    line += key;
    return line;
}

std::optional<std::string> LineBuffer::next() {
    auto lf = data_.find('\n', start_ + scanned_);
    if (lf == std::string::npos) {
        scanned_ = data_.size() - start_;
        return std::nullopt;
    }
    auto end = lf;
    if (end > start_ && data_[end - 1] == '\r') --end;
    std::string line = data_.substr(start_, end - start_);
    start_ = lf + 1;
    scanned_ = 0;
    // Drop consumed text once it is the bigger part, so a long stream of
    // short lines does not keep shifting the buffer.
    if (start_ > data_.size() / 2) {
        data_.erase(0, start_);
        start_ = 0;
    }
    return line;
}

} // namespace herald::protocol
