#include "compositor.hpp"
#include "fake_tools.hpp"
#include "keypad.hpp"
#include "log.hpp"
#include "phone.hpp"

#include <gtest/gtest.h>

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
