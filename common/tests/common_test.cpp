#include "gobj.hpp"
#include "i18n.hpp"
#include "task.hpp"

#include <gtest/gtest.h>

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
    auto reply = co_await DBusCall{c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetId", nullptr,
                                   G_VARIANT_TYPE("(s)")};
    if (!reply) co_return std::unexpected(reply.error());
    const gchar* id = nullptr;
    g_variant_get(reply->get(), "(&s)", &id);
    co_return std::string(id);
}

Task<std::expected<std::string, std::string>> bad_call(GDBusConnection* c) {
    auto reply = co_await DBusCall{c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NoSuchMethod", nullptr, nullptr};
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
    auto bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    ASSERT_TRUE(bus) << error.message();

    std::expected<std::string, std::string> ok, bad;
    int done = 0;
    bool all = false;
    spawn(server_id(bus.get()), [&](auto r) { ok = r; all = ++done == 2; });
    spawn(bad_call(bus.get()), [&](auto r) { bad = r; all = ++done == 2; });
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
    spawn(lines(in.get(), proc.get()), [&](auto r) { got = r; done = true; });
    run_until(done);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "exit 0"}));
}

TEST(Signal, LambdaLivesUntilTheInstanceGoes) {
    struct Counter {
        int* destroyed;
        ~Counter() { ++*destroyed; }
    };
    int destroyed = 0, calls = 0;
    {
        auto app = Ref<GApplication>::adopt(g_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS));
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
        {"%s %s %s", "A B "},       // more directives than values
        {"%3$s|%0$s|%99999999999999999999$s", "||"},
        {"%d stays, %", "%d stays, %"},
        {"%1$", "%1$"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill(c.text, std::string("A"), "B"), c.want) << c.text;
}
