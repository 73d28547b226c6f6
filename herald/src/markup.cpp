#include "markup.hpp"

#include <array>
#include <utility>

namespace herald::markup {

std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<')
            in_tag = true;
        else if (c == '>' && in_tag)
            in_tag = false;
        else if (!in_tag)
            out += c;
    }
    return out;
}

namespace {
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        auto at = text.find(from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        out.append(to);
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}
} // namespace

std::string decode_entities(std::string_view text) {
    // Each pass sees the output of the one before; clients rely on the
    // resulting double decoding of "&amp;lt;".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> entities{{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
    }};
    std::string out(text);
    for (auto [from, to] : entities) out = replace_all(out, from, to);
    return out;
}

std::string plain_text(std::string_view body) {
    return decode_entities(strip_tags(body));
}

} // namespace herald::markup
