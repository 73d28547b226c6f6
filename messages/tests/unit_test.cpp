// The messages app's pure parts: times as the list shows them, the order of
// the conversations, and the white space a number loses.
#include "app.hpp"
#include "compose.hpp"
#include "today.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using messages_test::today;
using modem::messages::Message;

TEST(ShortTime, TodayIsTheTimeAnotherDayIsDayAndMonth) {
    struct Case {
        std::string stamp, want;
    } cases[] = {
        {today() + " 14:05", "14:05"},
        {"2023-12-31 14:05", "31/12"},
        {"2024-03-05 09:00", "05/03"},
        {"2023/12/31 14:05", "2023/12/31"},
        {"2023-12-31-1 14:05", "2023-12-31-1"},
        {"2023-12-31", "2023-12-31"},
        {"", ""},
        {" 14:05", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::short_time(c.stamp), c.want) << c.stamp;
}

TEST(Conversations, LastMessageOrdersThem) {
    std::vector<Message> m = {{"", "A", "1", true},
                              {"", "B", "2", true},
                              {"", "A", "3", false},
                              {"", "+49A", "4", true},
                              {"", "B", "5", true}};
    EXPECT_EQ(ui::conversations(m), (std::vector<size_t>{4, 3, 2}));
    EXPECT_TRUE(ui::conversations(std::vector<Message>{}).empty());
    // The store as the window holds it gives the same order.
    ui::Records held;
    for (const auto& x : m)
        held.append(modem::messages::record(x.time, x.incoming, x.number, x.text));
    EXPECT_EQ(ui::conversations(held), ui::conversations(m));
    EXPECT_EQ(held.all(), m);
    held.pop_back();
    EXPECT_EQ(held.size(), m.size() - 1);
    EXPECT_EQ(held.number(held.size() - 1), "+49A");
}

TEST(Compose, EveryUnicodeWhiteSpaceCounts) {
    EXPECT_EQ(ui::strip_white_space(" 55\t5 \n1\u00a02\u20033\u30004\u0085 "), "5551234");
    EXPECT_EQ(ui::strip_white_space("+49 (0) 30-1"), "+49(0)30-1");
    EXPECT_TRUE(ui::only_white_space(" \t\u00a0\n"));
    EXPECT_FALSE(ui::only_white_space(" x "));
}
