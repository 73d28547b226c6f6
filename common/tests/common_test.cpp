#include "gobj.hpp"
#include "i18n.hpp"
#include "task.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

using namespace tamsel;

namespace {

// Runs the default main context until `done` is set, with a safety bound.
void run_until(const bool& done) {
    guint guard = g_timeout_add_seconds(10, [](gpointer) -> gboolean { std::abort(); }, nullptr);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(guard);
}

Task<int> answer() {
    co_await Sleep{1};
    co_return 42;
}

Task<std::string> chain(std::vector<std::string>& order) {
    order.push_back("start");
    int a = co_await answer();
    order.push_back("after first");
    int b = co_await answer();
    co_return std::to_string(a + b);
}

Task<std::expected<std::string, std::string>> server_id(GDBusConnection* c) {
    auto reply = co_await DBusCall{
        c,       "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)")};
    if (!reply) co_return std::unexpected(reply.error());
    const gchar* id = nullptr;
    g_variant_get(reply->get(), "(&s)", &id);
    co_return std::string(id);
}

Task<std::expected<std::string, std::string>> bad_call(GDBusConnection* c) {
    auto reply = co_await DBusCall{c,
                                   "org.freedesktop.DBus",
                                   "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus",
                                   "NoSuchMethod",
                                   nullptr,
                                   nullptr};
    if (!reply) co_return std::unexpected(reply.error());
    co_return std::string("unexpected success");
}

} // namespace

TEST(Task, SpawnRunsLaterAndChainsInOrder) {
    std::vector<std::string> order;
    std::optional<std::string> result;
    bool done = false;
    spawn(chain(order), [&](std::string r) {
        result = r;
        done = true;
    });
    // Nothing runs before the main loop does.
    EXPECT_TRUE(order.empty());
    run_until(done);
    EXPECT_EQ(result, "84");
    EXPECT_EQ(order, (std::vector<std::string>{"start", "after first"}));
}

TEST(Task, DBusCallsOnThePrivateSessionBus) {
    Error error;
    auto bus =
        Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    ASSERT_TRUE(bus) << error.message();

    std::expected<std::string, std::string> ok, bad;
    int done = 0;
    bool all = false;
    spawn(server_id(bus.get()), [&](auto r) {
        ok = r;
        all = ++done == 2;
    });
    spawn(bad_call(bus.get()), [&](auto r) {
        bad = r;
        all = ++done == 2;
    });
    run_until(all);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->size(), 32u);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("NoSuchMethod"), std::string::npos) << bad.error();
}

TEST(Task, ReadsLinesOfAChildProcess) {
    Error error;
    const gchar* argv[] = {"printf", "one\\ntwo\\nthree", nullptr};
    auto proc = Ref<GSubprocess>::adopt(
        g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
    ASSERT_TRUE(proc) << error.message();
    auto in = Ref<GDataInputStream>::adopt(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc.get())));

    auto lines = [](GDataInputStream* s, GSubprocess* p) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto line = co_await ReadLine{s};
            if (!line || !*line) break;
            out.push_back(**line);
        }
        auto waited = co_await SubprocessWait{p};
        out.push_back(waited ? "exit " + std::to_string(g_subprocess_get_exit_status(p)) : "fail");
        co_return out;
    };
    std::vector<std::string> got;
    bool done = false;
    spawn(lines(in.get(), proc.get()), [&](auto r) {
        got = r;
        done = true;
    });
    run_until(done);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "exit 0"}));
}

// Opens `path` through GIO's asynchronous pair; a failure returns early.
Task<std::expected<std::string, std::string>> open_file(std::string path) {
    auto file = Ref<GFile>::adopt(g_file_new_for_path(path.c_str()));
    auto opened = co_await Async(
        [&](GAsyncReadyCallback done, gpointer data) {
            g_file_read_async(file.get(), G_PRIORITY_DEFAULT, nullptr, done, data);
        },
        [](GObject* source,
           GAsyncResult* res) -> std::expected<Ref<GFileInputStream>, std::string> {
            Error error;
            auto s =
                Ref<GFileInputStream>::adopt(g_file_read_finish(G_FILE(source), res, error.out()));
            if (!s) return std::unexpected(error.message());
            return s;
        });
    auto stream = CO_TRY(opened);
    co_return stream ? "opened" : "no stream";
}

Task<void> open_both(std::vector<std::string>& got) {
    for (const char* path : {"/nonexistent/tamsel", "/proc/self/status"}) {
        auto opened = co_await open_file(path);
        got.push_back(opened ? *opened : "failed: " + opened.error());
    }
}

TEST(Task, VoidTasksAwaitAsyncPairsAndReturnEarly) {
    std::vector<std::string> got;
    bool done = false;
    spawn(open_both(got), [&] { done = true; });
    EXPECT_TRUE(got.empty());
    run_until(done);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("failed: ")) << got[0];
    EXPECT_NE(got[0].find("/nonexistent/tamsel"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "opened");
}

TEST(Signal, LambdaLivesUntilTheInstanceGoes) {
    struct Counter {
        int* destroyed;
        ~Counter() { ++*destroyed; }
    };
    int destroyed = 0, calls = 0;
    {
        auto app =
            Ref<GApplication>::adopt(g_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
        auto counter = std::make_shared<Counter>(&destroyed);
        connect(app.get(), "notify::application-id",
                [&calls, counter](GObject*, GParamSpec*) { ++calls; });
        counter.reset();
        g_application_set_application_id(app.get(), "org.tamsel.Test");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(Owners, VariantSinksFloatingAndKeepsShared) {
    Variant floating = Variant::adopt(g_variant_new_string("x"));
    EXPECT_FALSE(g_variant_is_floating(floating.get()));
    Variant copy = floating;
    EXPECT_EQ(copy.get(), floating.get());
    GStr s(g_strdup("hello"));
    EXPECT_EQ(s.str(), "hello");
}

TEST(Owners, FdAndOwnerGiveUpOnceAndSayHowCloseWent) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    Fd moved = std::move(write_end);
    EXPECT_FALSE(write_end);
    moved = std::move(read_end); // closes the write end it held
    EXPECT_EQ(fcntl(pipe_fds[1], F_GETFD), -1);
    EXPECT_TRUE(moved.close().has_value());
    EXPECT_FALSE(moved);
    Fd stale(pipe_fds[0]); // closed already
    EXPECT_EQ(stale.close().error(), os_error(EBADF));

    static int freed = 0;
    struct Thing {};
    using Owned = Owner<Thing, [](Thing* t) { ++freed, delete t; }>;
    {
        Owned a(new Thing);
        Owned b = std::move(a);
        Owned c;
        c = std::move(b);
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(freed, 1);
}

TEST(Text, Utf8IsCheckedAndRepairedPerSequence) {
    struct Case {
        std::string bytes, lossy;
    };
    const std::string bad = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"shell:ls", "shell:ls"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + bad + "b"},
        {"\xE2\x82", bad}, // a cut-off sequence is one replacement
        {"\xE2\x82"
         "x",
         bad + "x"},
        {"\xED\xA0\x80", bad + bad + bad},           // no surrogates
        {"\xC0\xAF", bad + bad},                     // no overlong forms
        {"\xF4\x90\x80\x80", bad + bad + bad + bad}, // nothing past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
        EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.lossy) << c.bytes;
    }
    std::string nul("a\0b", 3);
    EXPECT_TRUE(is_utf8(nul));
    EXPECT_FALSE(is_utf8(nul, Nul::invalid));
    EXPECT_EQ(utf8_lossy(nul), nul);
    EXPECT_EQ(utf8_lossy(nul, Nul::invalid), "a" + bad + "b");
}

TEST(Text, TrimsTakeTheirOwnWhiteSpace) {
    EXPECT_EQ(trim_ascii(" \t\v\f\r\nx y\n"), "x y");
    EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");
    EXPECT_EQ(trim("\xC2\xA0\xE2\x80\x83 x y\xE3\x80\x80\t"), "x y"); // NBSP, EM SPACE, ideographic
    EXPECT_EQ(trim("\xE2\x80\x8B"
                   "x"),
              "\xE2\x80\x8B"
              "x"); // ZERO WIDTH SPACE is no White_Space
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim_of(std::string_view("\0 key \0", 7), std::string_view(" \0", 2)), "key");
    EXPECT_EQ(trim_of("   ", " "), "");
}

TEST(Text, NumbersAreReadWholeInTheirForm) {
    using I = std::optional<std::int64_t>;
    EXPECT_EQ(parse_number<std::int64_t>("-42"), I(-42));
    EXPECT_EQ(parse_number<std::int64_t>("+42"), I());
    EXPECT_EQ(parse_number<std::int64_t>("+42", {.plus = true}), I(42));
    EXPECT_EQ(parse_number<std::int64_t>("+-42", {.plus = true}), I());
    EXPECT_EQ(parse_number<std::int64_t>("++42", {.plus = true}), I());
    EXPECT_EQ(parse_number<std::int64_t>("1_000", {.underscores = true}), I(1000));
    EXPECT_EQ(parse_number<std::int64_t>("1_000"), I());
    EXPECT_EQ(parse_number<std::int64_t>("_", {.underscores = true}), I());
    EXPECT_EQ(parse_number<std::int64_t>("-9223372036854775808"), I(INT64_MIN));
    EXPECT_EQ(parse_number<std::int64_t>("9223372036854775808"), I());
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1x", "0x10", "1e3"})
        EXPECT_EQ(parse_number<std::int64_t>(bad, {.plus = true}), I()) << bad;
    EXPECT_EQ(parse_number<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parse_number<std::uint32_t>("-1"), std::nullopt);
    EXPECT_EQ(parse_number<std::uint32_t>("755", {.base = 8}), std::optional<std::uint32_t>(0755));
    EXPECT_EQ(parse_number<double>("+2.5", {.plus = true}), std::optional<double>(2.5));
    EXPECT_TRUE(parse_number<double>("inf").has_value());
    EXPECT_EQ(parse_number<double>("nan(1)"), std::nullopt);
}

TEST(Fill, TranslationsPlaceTheirValues) {
    struct Case {
        const char* text;
        std::string want;
    };
    // Values "A" and "B"; the texts are what translations may give.
    const Case cases[] = {
        {"Not sent: %s", "Not sent: A"},
        {"%s to %s", "A to B"},
        {"%2$s before %1$s", "B before A"},
        {"Signal %s%%", "Signal A%"},
        {"no directive", "no directive"},
        {"%s %s %s", "A B "}, // more directives than values
        {"%3$s|%0$s|%99999999999999999999$s", "||"},
        {"%d stays, %", "%d stays, %"},
        {"%1$", "%1$"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill(c.text, std::string("A"), "B"), c.want) << c.text;
}
