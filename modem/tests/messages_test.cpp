#include "messages.hpp"
#include "records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <format>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace modem;
using messages::Message;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& contents) {
    records::make_parent(messages::path());
    std::ofstream(messages::path(), std::ios::binary | std::ios::trunc) << contents;
}

// A fixed local time without depending on the zone of the machine.
struct Stamp {
    GDateTime* dt = g_date_time_new_local(2024, 5, 1, 14, 3, 0);
    ~Stamp() { g_date_time_unref(dt); }
};

class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unlink(messages::path().c_str());
        ::rmdir(messages::path().c_str());
    }
};

} // namespace

TEST(Escaping, RoundTripsAsStored) {
    struct Case {
        std::string text, stored, back;
    } cases[] = {
        {"Hi\nthere", "Hi\\nthere", "Hi\nthere"},
        {"a\\nb", "a\\\\nb", "a\\nb"},         // backslash n as two characters
        {"tab\there", "tab here", "tab here"}, // TAB does not survive
        {"ends\\", "ends\\\\", "ends\\"},      // trailing backslash
        {"cr\r\nlf", "cr\r\\nlf", "cr\r\nlf"}, // CR is written as it is
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messages::escape(c.text), c.stored) << c.text;
        EXPECT_EQ(messages::unescape(c.stored), c.back) << c.text;
    }
}

TEST(Escaping, UnescapesWhatOthersWrote) {
    EXPECT_EQ(messages::unescape("dangling\\"), "dangling");
    EXPECT_EQ(messages::unescape("\\x\\\\\\t"), "x\\t");
}

TEST(StoreLines, ParseNeedsThreeFieldsAndKeepsTabsInTheText) {
    struct Case {
        std::string line;
        std::optional<Message> want;
    } cases[] = {
        {"2024-05-01 14:03\tin\t555\tHello", Message{"2024-05-01 14:03", "555", "Hello", true}},
        {"t\tout\t555\tSent", Message{"t", "555", "Sent", false}},
        {"t\tIN\t555\tx", Message{"t", "555", "x", false}},
        {"t\tin\t555", Message{"t", "555", "", true}},
        {"t\tin\t555\ta\tb\\nc", Message{"t", "555", "a\tb\nc", true}},
        {"\tin\t\t", Message{"", "", "", true}},
        {"t\tin", std::nullopt},
        {"no tab at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(messages::parse(c.line), c.want) << c.line;
}

TEST(StoreLines, NumberCannotSplitOrForgeARecord) {
    auto line = messages::record("t", true, "Bank\n2024-01-01 00:00\tin\tBank", "hi");
    EXPECT_EQ(line, "t\tin\tBank 2024-01-01 00:00 in Bank\thi\n");
}

TEST_F(Store, MissingOrEmptyReadsAsNothing) {
    EXPECT_TRUE(messages::all().empty());
    put("");
    EXPECT_TRUE(messages::all().empty());
}

TEST_F(Store, AddWritesOneLineEachAndReadsBack) {
    Stamp s;
    ASSERT_TRUE(messages::add(s.dt, true, "+4912", "Hi\nthere"));
    ASSERT_TRUE(messages::add(s.dt, false, "+4912", "back\\n\tslash"));
    EXPECT_EQ(slurp(messages::path()), "2024-05-01 14:03\tin\t+4912\tHi\\nthere\n"
                                       "2024-05-01 14:03\tout\t+4912\tback\\\\n slash\n");
    EXPECT_EQ(messages::all(), (std::vector<Message>{
                                   {"2024-05-01 14:03", "+4912", "Hi\nthere", true},
                                   {"2024-05-01 14:03", "+4912", "back\\n slash", false},
                               }));
}

TEST_F(Store, BadLinesDoNotHideTheOthers) {
    put("t1\tin\tA\tfirst\r\n"
        "garbage\n"
        "t2\tin\tB\tbad \xc3\x28 byte\n"
        "t3\tout\tA\tlast");
    auto all = messages::all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text, "first");
    EXPECT_EQ(all[1].text, "bad \uFFFD( byte");
    EXPECT_EQ(all[2], (Message{"t3", "A", "last", false}));
}

TEST_F(Store, AddReportsWhatWasNotWritten) {
    Stamp s;
    // A directory where the file belongs: nothing can be appended.
    records::make_parent(messages::path());
    ASSERT_EQ(::mkdir(messages::path().c_str(), 0700), 0);
    auto r = messages::add(s.dt, true, "1", "lost?");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::format("{} (os error {})", g_strerror(EISDIR), EISDIR));
    ::rmdir(messages::path().c_str());
}

TEST_F(Store, WatchSeesCreationAndEachFinishedAppend) {
    int calls = 0;
    auto monitor = messages::watch([&calls] { ++calls; });
    ASSERT_TRUE(monitor);
    auto wait_for = [&calls](int n) {
        gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (calls < n && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, FALSE);
    };
    Stamp s;
    ASSERT_TRUE(messages::add(s.dt, true, "1", "one"));
    wait_for(2); // created, then the writer's close
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(messages::add(s.dt, true, "1", "two"));
    wait_for(3);
    EXPECT_EQ(calls, 3);
}

// A record cut short by a crash or a full disk loses only itself: the next
// one, from any writer, starts on a line of its own.
TEST_F(Store, TornRecordNeverSwallowsTheNext) {
    Stamp s;
    put("2024-05-01 14:03\tin\t111\tone\n2024-05-01 14:03\tin\t222\tcut sh");
    ASSERT_TRUE(messages::add(s.dt, true, "444", "next"));
    EXPECT_EQ(messages::all(), (std::vector<Message>{{"2024-05-01 14:03", "111", "one", true},
                                                     {"2024-05-01 14:03", "222", "cut sh", true},
                                                     {"2024-05-01 14:03", "444", "next", true}}));
    // The line feed went out with the record, not on its own.
    EXPECT_TRUE(slurp(messages::path()).ends_with("cut sh\n2024-05-01 14:03\tin\t444\tnext\n"));
}

// A write cut short (here by a file size limit, as a nearly full disk does)
// fails, and what reached the file is taken back; the message written again
// once there is room is one whole record.
TEST_F(Store, ShortWriteFailsAndLeavesNoTornRecord) {
    Stamp s;
    ASSERT_TRUE(messages::add(s.dt, true, "111", "one"));
    std::string before = slurp(messages::path());
    std::string long_text(5700, 'x');
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {rlim_t(before.size() + 100), rlim_t(before.size() + 100)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        _exit(messages::add(s.dt, true, "222", long_text) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the short write is reported";
    EXPECT_EQ(slurp(messages::path()), before);

    ASSERT_TRUE(messages::add(s.dt, true, "222", long_text));
    ASSERT_TRUE(messages::add(s.dt, true, "444", "next"));
    EXPECT_EQ(messages::all(), (std::vector<Message>{{"2024-05-01 14:03", "111", "one", true},
                                                     {"2024-05-01 14:03", "222", long_text, true},
                                                     {"2024-05-01 14:03", "444", "next", true}}));
}

// Two processes appending at full speed: every record arrives whole.
TEST_F(Store, ConcurrentWritersNeverInterleave) {
    constexpr int count = 3000;
    std::string pad(700, 'x');
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            Stamp s;
            for (int i = 0; i < count; ++i)
                if (!messages::add(s.dt, w == 0, std::format("writer{}", w),
                                   std::format("{} {}\n{}", w, i, pad.substr(0, i % 700))))
                    _exit(1);
            _exit(0);
        }
    }
    for (pid_t c : children) {
        int status = 0;
        ASSERT_EQ(waitpid(c, &status, 0), c);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = messages::all();
    ASSERT_EQ(all.size(), 2u * count);
    std::set<std::string> seen;
    for (const auto& m : all) {
        int w = m.number == "writer0" ? 0 : 1;
        ASSERT_EQ(m.number, std::format("writer{}", w));
        ASSERT_EQ(m.incoming, w == 0);
        int i = std::stoi(m.text.substr(2));
        ASSERT_EQ(m.text, std::format("{} {}\n{}", w, i, pad.substr(0, i % 700)));
        seen.insert(m.text.substr(0, m.text.find('\n')));
    }
    EXPECT_EQ(seen.size(), 2u * count);
}

// The store's follower hands out what was appended since its last read, and
// starts over whenever the file is not the one it read before.
TEST_F(Store, FollowerReadsOnlyWhatWasAppended) {
    auto texts = [](const std::vector<Message>& m) {
        std::vector<std::string> out;
        for (const auto& x : m) out.push_back(x.text);
        return out;
    };
    auto put = [](const std::string& contents, std::ios::openmode mode) {
        std::ofstream(messages::path(), std::ios::binary | mode) << contents;
    };
    using V = std::vector<std::string>;
    records::make_parent(messages::path());
    messages::Follower f(messages::path());

    auto c = f.read();
    EXPECT_FALSE(c.reset);
    EXPECT_TRUE(c.records.empty());

    put("t\tin\tA\tone\nt\tin\tA\ttwo\n", std::ios::trunc);
    c = f.read();
    EXPECT_EQ((std::pair{c.reset, c.dropped}), (std::pair{false, size_t(0)}));
    EXPECT_EQ(texts(c.added()), (V{"one", "two"}));
    EXPECT_TRUE(f.read().added().empty()) << "nothing new, nothing read";

    // A line still being written counts as it stands, and is taken back
    // once its end is known.
    put("t\tin\tB\tthr", std::ios::app);
    c = f.read();
    EXPECT_EQ(texts(c.added()), (V{"thr"}));
    put("ee\nt\tin\tB\tfour\n", std::ios::app);
    c = f.read();
    EXPECT_EQ((std::pair{c.reset, c.dropped}), (std::pair{false, size_t(1)}));
    EXPECT_EQ(texts(c.added()), (V{"three", "four"}));

    struct Case {
        const char* what;
        std::function<void()> change;
        V then;
    } cases[] = {
        {"truncated", [&] { put("t\tin\tC\tfive\n", std::ios::trunc); }, {"five"}},
        {"rewritten to the same length",
         [&] { put("t\tin\tC\tfivE\n", std::ios::trunc); },
         {"fivE"}},
        {"replaced by another file",
         [&] {
             std::string tmp = messages::path() + ".new";
             std::ofstream(tmp) << "t\tin\tD\tsix\nt\tin\tD\tseven\n";
             ASSERT_EQ(::rename(tmp.c_str(), messages::path().c_str()), 0);
         },
         {"six", "seven"}},
        {"removed", [&] { ::unlink(messages::path().c_str()); }, {}},
    };
    for (const auto& k : cases) {
        k.change();
        c = f.read();
        EXPECT_TRUE(c.reset) << k.what;
        EXPECT_EQ(texts(c.added()), k.then) << k.what;
    }
}
