// The pure parts: markup removal, entity decoding, line building and parsing.
#include "markup.hpp"
#include "protocol.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <set>

using namespace herald;
using protocol::Action;

TEST(Markup, BodiesBecomePlainText) {
    struct Case {
        const char* body;
        const char* plain;
    } cases[] = {
        {"<b>Hi</b> &amp; bye", "Hi & bye"},
        {"a > b", "a > b"},
        {"x <y", "x "},                     // an unclosed tag drops the rest
        {"&amp;lt;", "<"},                  // each entity pass sees the one before
        {"&lt;b&gt;", "<b>"},               // entities are decoded after tags go
        {"&quot;q&quot; &apos;a&apos;", "\"q\" 'a'"},
        {"&nbsp;&#39;&AMP;", "&nbsp;&#39;&AMP;"}, // only the five named ones
        {"<a href=\"x>y\">link</a>", "y\">link"}, // the first ">" ends a tag
        {"<i>Grüße</i> 🙂", "Grüße 🙂"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(markup::plain_text(c.body), c.plain) << c.body;
}

TEST(Protocol, AddLineEscapesTextFields) {
    Note note("org.tamsel.Messages", "Phone\tapp", "Line\none", "tab\there\nand a \\n", "09:05");
    EXPECT_EQ(protocol::add_line(12, note),
              "add\t12\torg.tamsel.Messages\tPhone app\tLine\\none\ttab here\\nand a \\n\t09:05");
    EXPECT_EQ(protocol::add_line(1, Note{}), "add\t1\t\t\t\t\t");
    EXPECT_EQ(protocol::remove_line(4294967295u), "remove\t4294967295");
}

TEST(Protocol, Commands) {
    struct Case {
        const char* line;
        std::optional<protocol::Command> command;
    } cases[] = {
        {"open\t12", protocol::Command{Action::open, 12}},
        {"dismiss\t12", protocol::Command{Action::dismiss, 12}},
        {"open\t 12 ", protocol::Command{Action::open, 12}},
        {"open\t+7", protocol::Command{Action::open, 7}},
        {"open\t007", protocol::Command{Action::open, 7}},
        {"open\t\t3\t", protocol::Command{Action::open, 3}}, // trimmed after the first TAB
        {"open\t4294967295", protocol::Command{Action::open, 4294967295u}},
        {"open\t4294967296", std::nullopt},
        {"open\t99999999999999999999", std::nullopt},
        {"Open\t12", std::nullopt},
        {" open\t12", std::nullopt},
        {"open 12", std::nullopt},
        {"open", std::nullopt},
        {"open\t12a", std::nullopt},
        {"open\t1 2", std::nullopt},
        {"open\t-1", std::nullopt},
        {"open\t+", std::nullopt},
        {"open\t", std::nullopt},
        {"close\t1", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(protocol::parse_command(c.line), c.command) << c.line;
}

TEST(Protocol, SourceRequests) {
    using protocol::Post;
    using protocol::Remove;
    struct Case {
        const char* line;
        std::optional<protocol::Request> request;
    } cases[] = {
        {"post\tk\tapp\tApp\tHi\\nthere\tbody", Post{"k", "app", "App", "Hi\nthere", "body"}},
        {"post\t\t\t\t\t", Post{"", "", "", "", ""}},
        {"post\tk\\n\ta\\n\tb\\n\tc\\\\n\td\\", Post{"k\\n", "a\\n", "b\\n", "c\\\n", "d\\"}},
        {"remove\tk", Remove{"k"}},
        {"remove\t", Remove{""}},
        {"post\tk\tapp\tApp\tHi\tbody\textra", std::nullopt},
        {"post\tk\tapp\tApp\tHi", std::nullopt},
        {"remove\tk\tmore", std::nullopt},
        {"remove", std::nullopt},
        {"Post\tk\tapp\tApp\tHi\tbody", std::nullopt},
        {"hello", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(protocol::parse_source_line(c.line), c.request) << c.line;
    EXPECT_EQ(protocol::feedback_line(Action::dismiss, "k 1"), "dismiss\tk 1");
}

TEST(LineBuffer, SplitsLinesAcrossReads) {
    protocol::LineBuffer buffer;
    buffer.append("one\r\ntw");
    EXPECT_EQ(buffer.next(), "one");
    EXPECT_EQ(buffer.next(), std::nullopt);
    buffer.append("o\n\nthree\r");
    EXPECT_EQ(buffer.next(), "two");
    EXPECT_EQ(buffer.next(), "");
    EXPECT_EQ(buffer.next(), std::nullopt);
    buffer.append("\rx\n");
    EXPECT_EQ(buffer.next(), "three\r\rx"); // only a CR right before the LF goes
    buffer.append("last");
    EXPECT_EQ(buffer.next(), std::nullopt); // never a line without its line feed
}

TEST(LineBuffer, LongLinesUpToTheLimit) {
    protocol::LineBuffer buffer;
    for (int i = 0; i < 20; ++i) {
        buffer.append(std::string(8192, 'x'));
        EXPECT_EQ(buffer.next(), std::nullopt);
    }
    EXPECT_FALSE(buffer.overlong());
    buffer.append("\n");
    EXPECT_EQ(buffer.next(), std::string(20 * 8192, 'x'));
    buffer.append(std::string(protocol::max_line + 1, 'y'));
    EXPECT_EQ(buffer.next(), std::nullopt);
    EXPECT_TRUE(buffer.overlong());
}

TEST(Ids, StartAtOneAndSkipZeroAndLiveIdsOnWrap) {
    Server server;
    EXPECT_EQ(server::fresh_id(server), 1u);
    EXPECT_EQ(server::fresh_id(server), 2u);

    server.notes.put(1, Note{});
    server.last_id = UINT32_MAX - 1;
    EXPECT_EQ(server::fresh_id(server), UINT32_MAX);
    EXPECT_EQ(server::fresh_id(server), 2u); // past 0 and the live 1
}

namespace {
std::vector<std::uint32_t> order(const Notes& notes) {
    std::vector<std::uint32_t> ids;
    notes.each([&](std::uint32_t id, const Note&) { ids.push_back(id); });
    return ids;
}
Note from(std::uint32_t conn, std::string key) { return Note("", "", "", "", "", Source{conn, key}); }
Note bus(std::string summary) { return Note("", "", summary, "", ""); }
} // namespace

TEST(Notes, KeepArrivalOrderAndTheirIndexes) {
    Notes notes;
    notes.put(1, from(1, "k"));
    notes.put(2, from(2, "k")); // the same key of another source
    notes.put(3, bus("bus"));
    notes.put(4, from(1, "j"));
    EXPECT_EQ(notes.of_source(1, "k"), 1u);
    EXPECT_EQ(notes.of_source(2, "k"), 2u);
    EXPECT_EQ(notes.of_source(3, "k"), std::nullopt);

    notes.put(1, from(1, "k")); // a replacement moves to the end
    EXPECT_EQ(order(notes), (std::vector<std::uint32_t>{2, 3, 4, 1}));
    EXPECT_EQ(notes.of_source(1), (std::vector<std::uint32_t>{4, 1}));

    // A bus client replacing a source's note takes it away from the source.
    notes.put(4, bus("taken over"));
    EXPECT_EQ(notes.of_source(1, "j"), std::nullopt);
    EXPECT_EQ(notes.of_source(1), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(notes.find(4)->summary(), "taken over");

    EXPECT_EQ(notes.take(2)->source(), (Source{2, "k"}));
    EXPECT_EQ(notes.take(2), std::nullopt);
    EXPECT_EQ(notes.of_source(2, "k"), std::nullopt);
    EXPECT_EQ(order(notes), (std::vector<std::uint32_t>{3, 1, 4}));
    EXPECT_EQ(notes.size(), 3u);
}

TEST(Notes, MatchAPlainListThroughGapsCompactionAndWalks) {
    // Random puts, replacements and takes against a plain list, with walks
    // begun along the way: every walk yields exactly the notes that were
    // there when it began and are still there, in order.
    Notes notes;
    std::vector<std::pair<std::uint32_t, std::string>> model;
    struct Walk {
        std::shared_ptr<Notes::Cursor> cursor;
        std::vector<std::uint32_t> expected; // ids at its start
        std::vector<std::uint32_t> got;
        std::set<std::uint32_t> touched; // put or taken since it began
    };
    std::vector<Walk> walks;
    std::uint32_t seed = 12345;
    auto random = [&](std::uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    auto finish = [&](Walk& w) {
        while (auto e = notes.next(*w.cursor)) w.got.push_back(e->first);
        std::vector<std::uint32_t> still;
        for (auto id : w.expected)
            if (std::ranges::find(w.got, id) != w.got.end()) still.push_back(id);
        // Nothing new, nothing twice, order kept.
        EXPECT_EQ(w.got, still);
        for (auto id : w.expected) {
            if (std::ranges::find(w.got, id) != w.got.end()) continue;
            EXPECT_TRUE(w.touched.contains(id)) << "a note left alone was skipped";
        }
    };
    for (int step = 0; step < 20000; ++step) {
        std::uint32_t id = 1 + random(3000);
        for (auto& w : walks) w.touched.insert(id);
        if (random(3) == 0) {
            auto taken = notes.take(id);
            auto it = std::ranges::find(model, id, &std::pair<std::uint32_t, std::string>::first);
            ASSERT_EQ(taken.has_value(), it != model.end());
            if (taken) {
                EXPECT_EQ(taken->summary(), it->second);
                model.erase(it);
            }
        } else {
            std::string text = "s" + std::to_string(step);
            // Some from sources, under a key of their own.
            if (random(2) == 0)
                notes.put(id, Note("", "", text, "", "", Source{id % 3 + 1, "k" + std::to_string(id)}));
            else
                notes.put(id, bus(text));
            std::erase_if(model, [&](auto& e) { return e.first == id; });
            model.emplace_back(id, text);
        }
        if (step % 997 == 0) {
            Walk w{notes.cursor(), {}, {}, {}};
            for (auto& [mid, text] : model) w.expected.push_back(mid);
            walks.push_back(std::move(w));
        }
        if (step % 13 == 0)
            for (auto& w : walks)
                if (auto e = notes.next(*w.cursor)) w.got.push_back(e->first);
    }
    for (auto& w : walks) finish(w);
    ASSERT_EQ(notes.size(), model.size());
    std::vector<std::uint32_t> want;
    for (auto& [id, text] : model) {
        want.push_back(id);
        ASSERT_NE(notes.find(id), nullptr);
        EXPECT_EQ(notes.find(id)->summary(), text);
    }
    EXPECT_EQ(order(notes), want);
    EXPECT_EQ(notes.oldest(), want.front());
    std::vector<std::uint32_t> of_one;
    for (auto id : want) {
        auto source = notes.find(id)->source();
        std::string key = "k" + std::to_string(id);
        EXPECT_EQ(notes.of_source(id % 3 + 1, key),
                  source ? std::optional<std::uint32_t>(id) : std::nullopt);
        if (source && source->conn == 1) of_one.push_back(id);
    }
    EXPECT_EQ(notes.of_source(1), of_one);
}

TEST(Notes, KeepTheirTextsWhateverTheirSize) {
    std::string big(100000, 'b');
    Note note("app", "", big, "body\twith tab", "12:00", Source{4000000000u, "key"});
    EXPECT_EQ(note.app(), "app");
    EXPECT_EQ(note.app_name(), "");
    EXPECT_EQ(note.summary(), big);
    EXPECT_EQ(note.body(), "body\twith tab");
    EXPECT_EQ(note.time(), "12:00");
    EXPECT_EQ(note.source(), (Source{4000000000u, "key"}));
    EXPECT_EQ(Note().source(), std::nullopt);
    EXPECT_EQ(Note().summary(), "");
}
