#include "sound.hpp"

#include <gtest/gtest.h>

using namespace settings;

TEST(Sound, ReadsWpctlOutput) {
    struct { const char* out; std::optional<double> volume; bool muted; double position; } cases[] = {
        {"Volume: 0.40\n", 0.40, false, 40},
        {"Volume: 0.40 [MUTED]\n", 0.40, true, 40},
        {"Volume: 1.50\n", 1.50, false, 100},
        {"Volume:\n", std::nullopt, false, 0},
        {"", std::nullopt, false, 0},
        {"Volume: loud\n", std::nullopt, false, 0},
    };
    for (auto& c : cases) {
        auto v = sound::parse(c.out);
        ASSERT_EQ(v.has_value(), c.volume.has_value()) << c.out;
        if (!v) continue;
        EXPECT_EQ(v->volume, *c.volume) << c.out;
        EXPECT_EQ(v->muted, c.muted) << c.out;
        EXPECT_EQ(sound::position(v->volume), c.position) << c.out;
    }
}

TEST(Sound, PercentTexts) {
    EXPECT_EQ(sound::percent(55), "55%");
    EXPECT_EQ(sound::percent(39.6), "40%");
    EXPECT_EQ(sound::percent(0), "0%");
    EXPECT_EQ(sound::percent(100), "100%");
}
