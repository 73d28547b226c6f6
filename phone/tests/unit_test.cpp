#include "compositor.hpp"
#include "fake_tools.hpp"
#include "keypad.hpp"
#include "log.hpp"
#include "phone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace phone;

TEST(Timer, DurationText) {
    struct Case {
        gint64 seconds;
        const char* text;
    } cases[] = {{0, "0:00"},  {7, "0:07"},    {59, "0:59"},    {60, "1:00"},
                 {75, "1:15"}, {750, "12:30"}, {4502, "75:02"}, {-3, "0:00"}};
    for (auto& c : cases)
        EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(Keypad, EraseRemovesTheLastCharacter) {
    EXPECT_EQ(erase_last("12"), "1");
    EXPECT_EQ(erase_last("1"), "");
    EXPECT_EQ(erase_last(""), "");
    EXPECT_EQ(erase_last("+49\u00e9"), "+49");
    EXPECT_EQ(erase_last("1\U0001F4DE"), "1");
}

TEST(Log, LineFormat) {
    GTimeZone* utc = g_time_zone_new_utc();
    GDateTime* when = g_date_time_new(utc, 2024, 5, 1, 14, 3, 59.5);
    EXPECT_EQ(log::line(when, "555", true, false, 0), "2024-05-01 14:03\tin\t0\t0\t555\n");
    EXPECT_EQ(log::line(when, "", false, true, 75), "2024-05-01 14:03\tout\t1\t75\t\n");
    EXPECT_EQ(log::line(nullptr, "+49 30", true, true, 3600), "\tin\t1\t3600\t+49 30\n");
    // A number can neither forge a record nor lose its tail to a TAB.
    EXPECT_EQ(log::line(nullptr, "1\n\tout\t1\t3600\tFORGED", true, false, 0),
              "\tin\t0\t0\t1  out 1 3600 FORGED\n");
    EXPECT_EQ(log::parse(log::line(nullptr, "12\t34", true, false, 0)),
              (std::vector<log::Entry>{{"", "12 34", true, false}}));
    g_date_time_unref(when);
    g_time_zone_unref(utc);
}

TEST(Log, ParseSkipsShortLinesAndReadsEveryLineEnd) {
    auto entries = log::parse("2024-05-01 14:03\tin\t0\t0\t555\n"
                              "2024-05-01 14:04\tout\t1\t75\n" // four fields
                              "2024-05-01 14:05\tout\t1\t75\t777\r\n"
                              "\n"
                              "t\tin\t1\t9\t\textra\tfields\n" // empty number, more fields
                              "t\tIN\tyes\t0\tlast");          // no final line feed
    EXPECT_EQ(entries, (std::vector<log::Entry>{{"2024-05-01 14:03", "555", true, false},
                                                {"2024-05-01 14:05", "777", false, true},
                                                {"t", "", true, true},
                                                {"t", "last", false, false}}));
    EXPECT_TRUE(log::parse("").empty());
}

TEST(Log, AddCreatesTheDirectoryAndAppends) {
    auto data = tamsel::test::temp_dir("data");
    g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
    ASSERT_EQ(log::path(), (data / "tamsel" / "calls").string());
    log::add("555", true, false, 0);
    log::add("777", false, true, 12);
    auto entries = log::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "555");
    EXPECT_EQ(entries[1].number, "777");
    EXPECT_EQ(entries[0].time.size(), 16u);
    // A damaged record reads with U+FFFD and leaves its neighbours alone.
    tamsel::test::write_file(log::path(), "t\tin\t0\t0\t\xff\r\nu\tout\t1\t5\t777\nshort\tline\n");
    entries = log::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "\xef\xbf\xbd");
    EXPECT_TRUE(entries[0].incoming);
    EXPECT_EQ(entries[1].number, "777");
    EXPECT_TRUE(entries[1].answered);
    // A record cut short by a full disk or a crash loses only itself.
    tamsel::test::write_file(log::path(), "t\tin\t0\t0\t555\nu\tin\t1\t4");
    log::add("777", false, true, 12);
    entries = log::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "555");
    EXPECT_EQ(entries[1].number, "777");
    EXPECT_FALSE(entries[1].incoming);
}

// Read from its end back, a log gives what a read from the start gives, newest
// first, and later reads go on from the end.
TEST(Log, ReadBackFromTheEnd) {
    auto dir = tamsel::test::temp_dir("readback");
    std::string file = (dir / "calls").string();
    auto rec = [](const std::string& number, bool incoming = true) {
        return log::line(nullptr, number, incoming, true, 1);
    };
    std::string many;
    for (int i = 0; i < 5000; ++i) // more than one block
        many += rec(std::to_string(i), i % 7 == 0);
    struct Case {
        const char* what;
        std::string text;
        bool partial = false;
    } cases[] = {
        {"empty", ""},
        {"two records", rec("1") + rec("2")},
        {"a last line still being written", rec("1") + "t\tin\t1\t2\t2", true},
        {"short, empty and CRLF lines", "a\tin\t0\t0\t1\r\nshort\n\nb\tout\t1\t3\t2\n"},
        {"invalid UTF-8", rec("\xff") + rec("2")},
        {"many blocks", many},
        {"a line longer than a block", rec("1") + rec(std::string(200000, '5')) + rec("3")},
        {"only a long unfinished line", "t\tin\t1\t2\t" + std::string(100000, '6'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tamsel::test::write_file(file, c.text);
        log::Follower f(file);
        std::vector<log::Entry> got;
        auto change = f.read_back([&](log::Entry e) {
            got.push_back(std::move(e));
            return true;
        });
        EXPECT_FALSE(change.reset);
        std::vector<log::Entry> want = log::parse(c.text);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want);

        std::ofstream(file, std::ios::app) << rec("new");
        got.clear();
        change = f.read([&](log::Entry e) { got.push_back(std::move(e)); });
        EXPECT_FALSE(change.reset);
        EXPECT_EQ(change.dropped, c.partial);
        // Only the new record, or the unfinished line finished by it.
        want = log::parse(c.text + rec("new"));
        want.erase(want.begin(), want.end() - 1);
        EXPECT_EQ(got, want);
    }

    // The reader says when it has enough: only that much is taken.
    tamsel::test::write_file(file, many);
    log::Follower f(file);
    std::vector<std::string> newest;
    f.read_back([&](log::Entry e) {
        newest.push_back(e.number);
        return newest.size() < 3;
    });
    EXPECT_EQ(newest, (std::vector<std::string>{"4999", "4998", "4997"}));
    std::vector<log::Entry> none;
    f.read([&](log::Entry e) { none.push_back(std::move(e)); });
    EXPECT_TRUE(none.empty()) << "what lies before the end is not read later";
}

TEST(Compositor, FirstSocketByName) {
    auto run = tamsel::test::temp_dir("run");
    EXPECT_EQ(compositor_in(run.string()), std::nullopt);
    for (auto* name : {"wayland-1", "wayland-0.lock", "wayland-0", "pulse", "bus"})
        tamsel::test::write_file(run / name, "");
    EXPECT_EQ(compositor_in(run.string()), "wayland-0");
    EXPECT_EQ(compositor_in((run / "missing").string()), std::nullopt);

    g_unsetenv("WAYLAND_DISPLAY");
    g_setenv("XDG_RUNTIME_DIR", run.c_str(), TRUE);
    find_compositor();
    EXPECT_STREQ(g_getenv("WAYLAND_DISPLAY"), "wayland-0");
    g_setenv("WAYLAND_DISPLAY", "wayland-9", TRUE);
    find_compositor();
    EXPECT_STREQ(g_getenv("WAYLAND_DISPLAY"), "wayland-9");
}
