// The pure parts: markup removal, entity decoding, line building and parsing.
#include "markup.hpp"
#include "protocol.hpp"

#include <gtest/gtest.h>

using namespace herald;
using protocol::Action;

TEST(Markup, BodiesBecomePlainText) {
    struct Case {
        const char* body;
        const char* plain;
    } cases[] = {
        {"<b>Hi</b> &amp; bye", "Hi & bye"},
        {"a > b", "a > b"},
        {"x <y", "x "},       // an unclosed tag drops the rest
        {"&amp;lt;", "<"},    // each entity pass sees the one before
        {"&lt;b&gt;", "<b>"}, // entities are decoded after tags go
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
