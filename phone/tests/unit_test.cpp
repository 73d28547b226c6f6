#include "calls.hpp"
#include "compositor.hpp"
#include "fake_tools.hpp"
#include "keypad.hpp"
#include "log.hpp"
#include "phone.hpp"

#include <gtest/gtest.h>

using namespace phone;

TEST(Timer, DurationIsMinutesAndTwoDigitSeconds) {
    struct Case {
        gint64 seconds;
        const char* text;
    } cases[] = {{0, "0:00"},  {7, "0:07"},    {59, "0:59"},    {60, "1:00"},
                 {75, "1:15"}, {750, "12:30"}, {4502, "75:02"}, {-3, "0:00"}};
    for (auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

namespace {

using calls::Decision;
using calls::Ended;
using calls::Page;
using calls::Seen;
using calls::Show;
using modem::Call;

constexpr gint64 S = G_USEC_PER_SEC;
constexpr gint64 NOW = 1000 * S;

Call in(const std::string& number, const std::string& state, const char* path = "/Call/1") {
    return Call{path, state, number, true};
}
Call out(const std::string& state, const char* path = "/Call/2") {
    return Call{path, state, "555", false};
}

} // namespace

// Each listing against what the earlier ones left: what the window shows,
// what rings, and what goes to the call log and the notifications.
TEST(Calls, DecideFromEachListing) {
    const Call ring = in("555", "incoming");
    const Call talk = in("555", "active");
    const Call a = in("111", "active", "/Call/1"), a_held = in("111", "held", "/Call/1");
    const Call b = in("222", "active", "/Call/3"), b_held = in("222", "held", "/Call/3");
    struct Case {
        const char* what;
        Seen before;
        std::vector<Call> calls;
        Page page;
        Decision want;
    } cases[] = {
        {"nothing listed, nothing before: the keypad, quiet", {}, {}, Page::main, {}},
        {"a call comes in: it rings on the call page",
         {},
         {ring},
         Page::main,
         {.seen = {.current = ring},
          .show = Show::ringing,
          .page = Page::call,
          .who = "555",
          .status = "Incoming call",
          .ring = true,
          .voice = true}},
        {"a waiting call with no other rings as well",
         {},
         {in("555", "waiting")},
         Page::main,
         {.seen = {.current = in("555", "waiting")},
          .show = Show::ringing,
          .page = Page::call,
          .who = "555",
          .status = "Incoming call",
          .ring = true,
          .voice = true}},
        {"a caller without a number is Unknown",
         {},
         {in("", "incoming")},
         Page::main,
         {.seen = {.current = in("", "incoming")},
          .show = Show::ringing,
          .page = Page::call,
          .who = "Unknown",
          .status = "Incoming call",
          .ring = true,
          .voice = true}},
        {"the ringing stops unanswered: logged as missed and announced",
         {.current = ring},
         {},
         Page::call,
         {.log = {{"555", true, false, 0}}, .missed = {"555"}}},
        {"a missed call from no number is announced as Unknown",
         {.current = in("", "incoming")},
         {},
         Page::call,
         {.log = {{"", true, false, 0}}, .missed = {"Unknown"}}},
        {"answered: the timer starts and the status is left to it",
         {.current = ring},
         {talk},
         Page::call,
         {.seen = {.current = talk, .started = NOW},
          .show = Show::call,
          .page = Page::call,
          .who = "555",
          .voice = true}},
        {"still active: the start stays",
         {.current = talk, .started = NOW - 75 * S},
         {talk},
         Page::call,
         {.seen = {.current = talk, .started = NOW - 75 * S},
          .show = Show::call,
          .page = Page::call,
          .who = "555",
          .voice = true}},
        {"an answered call ends: logged with its length, not announced",
         {.current = talk, .started = NOW - 75 * S},
         {},
         Page::call,
         {.log = {{"555", true, true, 75}}}},
        {"a start ahead of now counts as no time",
         {.current = talk, .started = NOW + 5 * S},
         {},
         Page::call,
         {.log = {{"555", true, true, 0}}}},
        {"dialing shows on the call page, also from the keypad",
         {},
         {out("dialing")},
         Page::main,
         {.seen = {.current = out("dialing")},
          .show = Show::call,
          .page = Page::call,
          .who = "555",
          .status = "Calling…",
          .voice = true}},
        {"alerting",
         {.current = out("dialing")},
         {out("alerting")},
         Page::call,
         {.seen = {.current = out("alerting")},
          .show = Show::call,
          .page = Page::call,
          .who = "555",
          .status = "Ringing…",
          .voice = true}},
        {"held",
         {.current = out("active"), .started = NOW - S},
         {out("held")},
         Page::call,
         {.seen = {.current = out("held"), .started = NOW - S},
          .show = Show::call,
          .page = Page::call,
          .who = "555",
          .status = "On hold",
          .voice = true}},
        {"a state without a word has no status",
         {.current = out("dialing")},
         {out("unknown")},
         Page::call,
         {.seen = {.current = out("unknown")},
          .show = Show::call,
          .page = Page::call,
          .who = "555",
          .status = "",
          .voice = true}},
        {"a dialed call that never connects is logged unanswered, not announced",
         {.current = out("alerting")},
         {},
         Page::call,
         {.log = {{"555", false, false, 0}}}},
        {"the keypad of a call stays on show",
         {.current = talk, .started = NOW},
         {talk},
         Page::main,
         {.seen = {.current = talk, .started = NOW},
          .show = Show::call,
          .page = Page::main,
          .who = "555",
          .voice = true}},
        {"a call waiting during an active call does not ring",
         {.current = b, .started = NOW},
         {in("555", "waiting"), b},
         Page::call,
         {.seen = {.current = b, .started = NOW},
          .show = Show::call,
          .page = Page::call,
          .who = "222",
          .voice = true}},
        {"the active call ends with one waiting: it is logged and the waiting one rings",
         {.current = b, .started = NOW - 9 * S},
         {in("555", "waiting")},
         Page::call,
         {.seen = {.current = in("555", "waiting")},
          .show = Show::ringing,
          .page = Page::call,
          .who = "555",
          .status = "Incoming call",
          .ring = true,
          .voice = true,
          .log = {{"222", true, true, 9}}}},
        {"another call takes the page: the first waits with its start",
         {.current = a, .started = NOW - 60 * S},
         {b, a_held},
         Page::call,
         {.seen = {.current = b, .started = NOW, .earlier = {{a, NOW - 60 * S}}},
          .show = Show::call,
          .page = Page::call,
          .who = "222",
          .voice = true}},
        {"and comes back with it",
         {.current = b, .started = NOW - 10 * S, .earlier = {{a, NOW - 60 * S}}},
         {a, b_held},
         Page::call,
         {.seen = {.current = a, .started = NOW - 60 * S, .earlier = {{b, NOW - 10 * S}}},
          .show = Show::call,
          .page = Page::call,
          .who = "111",
          .voice = true}},
        {"a call that gave the page away is logged alone when it ends",
         {.current = b, .started = NOW - 10 * S, .earlier = {{a, NOW - 60 * S}}},
         {b},
         Page::call,
         {.seen = {.current = b, .started = NOW - 10 * S},
          .show = Show::call,
          .page = Page::call,
          .who = "222",
          .voice = true,
          .log = {{"111", true, true, 60}}}},
        {"everything goes at once: the earlier calls are logged first",
         {.current = b,
          .started = NOW - 10 * S,
          .earlier = {{in("555", "waiting", "/Call/4"), std::nullopt}, {a, NOW - 60 * S}}},
         {},
         Page::call,
         {.log = {{"555", true, false, 0}, {"111", true, true, 60}, {"222", true, true, 10}},
          .missed = {"555"}}},
    };
    for (const auto& c : cases) {
        Decision got = calls::decide(c.before, c.calls, c.page, NOW);
        EXPECT_EQ(got.seen, c.want.seen) << c.what;
        EXPECT_EQ(got.show, c.want.show) << c.what;
        EXPECT_EQ(got.page, c.want.page) << c.what;
        EXPECT_EQ(got.who, c.want.who) << c.what;
        EXPECT_EQ(got.status, c.want.status) << c.what;
        EXPECT_EQ(got.ring, c.want.ring) << c.what;
        EXPECT_EQ(got.voice, c.want.voice) << c.what;
        EXPECT_EQ(got.log, c.want.log) << c.what;
        EXPECT_EQ(got.missed, c.want.missed) << c.what;
    }
}

TEST(Keypad, EraseRemovesTheLastCharacter) {
    EXPECT_EQ(erase_last("12"), "1");
    EXPECT_EQ(erase_last("1"), "");
    EXPECT_EQ(erase_last(""), "");
    EXPECT_EQ(erase_last("+49\u00e9"), "+49");
    EXPECT_EQ(erase_last("1\U0001F4DE"), "1");
}

TEST(Log, LineIsFiveTabSeparatedFieldsThatANumberCannotForge) {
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

namespace {

// A call log of its own in a fresh data folder.
class LogFile : public ::testing::Test {
  protected:
    void SetUp() override { g_setenv("XDG_DATA_HOME", data.c_str(), TRUE); }
    std::filesystem::path data = tamsel::test::temp_dir("data");
};

} // namespace

TEST_F(LogFile, AddCreatesTheDirectoryAndAppends) {
    ASSERT_EQ(log::path(), (data / "tamsel" / "calls").string());
    log::add("555", true, false, 0);
    log::add("777", false, true, 12);
    auto entries = log::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "555");
    EXPECT_EQ(entries[1].number, "777");
    EXPECT_EQ(entries[0].time.size(), 16u);
}

TEST_F(LogFile, DamagedRecordReadsWithAReplacementAndLeavesItsNeighboursAlone) {
    tamsel::test::write_file(log::path(), "t\tin\t0\t0\t\xff\r\nu\tout\t1\t5\t777\nshort\tline\n");
    auto entries = log::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "\xef\xbf\xbd");
    EXPECT_TRUE(entries[0].incoming);
    EXPECT_EQ(entries[1].number, "777");
    EXPECT_TRUE(entries[1].answered);
}

// By a full disk or a crash.
TEST_F(LogFile, RecordCutShortLosesOnlyItself) {
    tamsel::test::write_file(log::path(), "t\tin\t0\t0\t555\nu\tin\t1\t4");
    log::add("777", false, true, 12);
    auto entries = log::entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, "555");
    EXPECT_EQ(entries[1].number, "777");
    EXPECT_FALSE(entries[1].incoming);
}

TEST(Compositor, FirstWaylandSocketByName) {
    auto run = tamsel::test::temp_dir("run");
    EXPECT_EQ(compositor_in(run.string()), std::nullopt);
    for (auto* name : {"wayland-1", "wayland-0.lock", "wayland-0", "pulse", "bus"})
        tamsel::test::write_file(run / name, "");
    EXPECT_EQ(compositor_in(run.string()), "wayland-0");
    EXPECT_EQ(compositor_in((run / "missing").string()), std::nullopt);
}

TEST(Compositor, FoundOnlyWhenNoDisplayIsGiven) {
    auto run = tamsel::test::temp_dir("run");
    tamsel::test::write_file(run / "wayland-0", "");
    g_unsetenv("WAYLAND_DISPLAY");
    g_setenv("XDG_RUNTIME_DIR", run.c_str(), TRUE);
    find_compositor();
    EXPECT_STREQ(g_getenv("WAYLAND_DISPLAY"), "wayland-0");
    g_setenv("WAYLAND_DISPLAY", "wayland-9", TRUE);
    find_compositor();
    EXPECT_STREQ(g_getenv("WAYLAND_DISPLAY"), "wayland-9");
}
