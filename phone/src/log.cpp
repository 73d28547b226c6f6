#include "log.hpp"
#include "i18n.hpp"

#include "messages.hpp"
#include "records.hpp"

namespace phone::log {

std::string path() {
    return modem::records::data_file("calls");
}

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

std::optional<Entry> parse_line(std::string_view row) {
    std::string_view fields[5];
    size_t n = 0;
    for (; n < 5; ++n) {
        auto tab = row.find('\t');
        fields[n] = row.substr(0, tab);
        if (tab == std::string_view::npos) break;
        row.remove_prefix(tab + 1);
    }
    // Fewer than five fields; any after the fifth are not ours.
    if (n < 4) return std::nullopt;
    return Entry{.time = std::string(fields[0]),
                 .number = std::string(fields[4]),
                 .incoming = fields[1] == "in",
                 .answered = fields[2] == "1"};
}

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> out;
    modem::records::each_line(text, [&](std::string_view row) {
        if (auto e = parse_line(row)) out.push_back(std::move(*e));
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
    // Line by line, so one damaged record never hides the others.
    std::vector<Entry> out;
    for (const auto& row : modem::records::read(path()))
        if (auto e = parse_line(row)) out.push_back(std::move(*e));
    return out;
}

} // namespace phone::log
