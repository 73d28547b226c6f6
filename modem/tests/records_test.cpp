// The record files' helpers: lines split and repaired, and the follower
// reading a file from its end back.
#include "records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace modem;

namespace {

class Follower : public ::testing::Test {
  protected:
    void SetUp() override {
        records::make_parent(file);
        ::unlink(file.c_str());
    }
    void put(const std::string& contents) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    }

    const std::string file = records::data_file("records-test");
};

// More than one block of the follower's reading back.
std::string many_lines() {
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "r\t" + std::to_string(i) + "\n";
    return many;
}

} // namespace

TEST(Lines, SplitAtLineFeedsAndABadByteSpoilsOnlyItsLine) {
    EXPECT_EQ(records::lines(""), std::vector<std::string>{});
    EXPECT_EQ(records::lines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(records::lines("a\r\r\n\n"), (std::vector<std::string>{"a\r", ""}));
    // A bad byte or a NUL spoils only its own line.
    using namespace std::literals;
    EXPECT_EQ(records::lines("ok\nb\xffy\nn\0l\nok2\n"sv),
              (std::vector<std::string>{"ok", "b\uFFFDy", "n\uFFFDl", "ok2"}));
}

// Read from its end back, a file gives what a read from the start gives,
// newest first, and later reads go on from the end.
TEST_F(Follower, ReadBackGivesWhatAReadFromTheStartGivesNewestFirst) {
    std::string many = many_lines();
    struct Case {
        const char* what;
        std::string text;
        bool partial = false;
    } cases[] = {
        {"empty", ""},
        {"two lines", "a\t1\nb\t2\n"},
        {"a last line still being written", "a\t1\nb\t2", true},
        {"empty and CRLF lines", "a\t1\r\n\nb\t2\n"},
        {"invalid UTF-8", "a\t\xff\nb\t2\n"},
        {"many blocks", many},
        {"a line longer than a block", "a\n" + std::string(200000, '5') + "\nc\n"},
        {"only a long unfinished line", std::string(100000, '6'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.text);
        records::Follower f(file);
        std::vector<std::string> got;
        auto change = f.read_back([&](std::string_view line) {
            got.emplace_back(line);
            return records::Follower::Taken{true, true};
        });
        EXPECT_FALSE(change.reset);
        std::vector<std::string> want = records::lines(c.text);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want);

        std::ofstream(file, std::ios::app) << "new\n";
        got.clear();
        change = f.read([&](std::string_view line) {
            got.emplace_back(line);
            return true;
        });
        EXPECT_FALSE(change.reset);
        EXPECT_EQ(change.dropped, c.partial);
        // Only the new line, or the unfinished line finished by it.
        want = records::lines(c.text + "new\n");
        EXPECT_EQ(got, std::vector<std::string>{want.back()});
    }
}

// The reader says when it has enough: only that much is taken, and what lies
// before is not read later.
TEST_F(Follower, ReadBackTakesOnlyWhatTheReaderWants) {
    std::string many = many_lines();
    put(many);
    records::Follower f(file);
    std::vector<std::string> newest;
    f.read_back([&](std::string_view line) {
        newest.emplace_back(line);
        return records::Follower::Taken{true, newest.size() < 3};
    });
    EXPECT_EQ(newest, (std::vector<std::string>{"r\t4999", "r\t4998", "r\t4997"}));
    newest.clear();
    f.read([&](std::string_view line) {
        newest.emplace_back(line);
        return true;
    });
    EXPECT_TRUE(newest.empty());
}
