#include "display.hpp"

#include "fake_tools.hpp"

#include <gtest/gtest.h>

using namespace settings;

namespace fs = std::filesystem;
using tamsel::test::read_file;
using tamsel::test::temp_dir;
using tamsel::test::write_file;

TEST(Display, ReadsNumbersTrimmed) {
    auto dir = temp_dir("light");
    write_file(dir / "a", " 120\n");
    write_file(dir / "b", "12x");
    EXPECT_EQ(display::read(dir, "a"), 120.0);
    EXPECT_EQ(display::read(dir, "b"), std::nullopt);
    EXPECT_EQ(display::read(dir, "none"), std::nullopt);
}

TEST(Display, MaximumAndCurrentFallBack) {
    auto dir = temp_dir("backlight");
    EXPECT_EQ(display::backlight(dir), std::nullopt);
    EXPECT_EQ(display::backlight(dir / "missing"), std::nullopt);

    struct { const char* max; const char* now; double maximum, current, position; } cases[] = {
        {"255", "128", 255, 128, 50},
        {"0", "1", 1, 1, 100},        // a zero maximum counts as 1
        {nullptr, "51", 255, 51, 20}, // no maximum counts as 255
        {"10", nullptr, 10, 10, 100}, // no brightness reads as full
    };
    for (auto& c : cases) {
        fs::remove_all(dir / "panel");
        fs::create_directories(dir / "panel");
        if (c.max) write_file(dir / "panel/max_brightness", c.max);
        if (c.now) write_file(dir / "panel/brightness", c.now);
        auto light = display::backlight(dir);
        ASSERT_TRUE(light);
        EXPECT_EQ(light->dir, dir / "panel");
        EXPECT_EQ(light->maximum, c.maximum);
        EXPECT_EQ(light->current, c.current);
        EXPECT_EQ(display::position(*light), c.position);
    }
}

TEST(Display, SliderToRawBrightness) {
    struct { double position, maximum; std::uint64_t raw; } cases[] = {
        {1, 255, 3}, {100, 255, 255}, {50, 255, 128}, {1, 10, 1}, {1, 1, 1},
    };
    for (auto& c : cases) EXPECT_EQ(display::raw(c.position, c.maximum), c.raw) << c.position << "/" << c.maximum;
}

TEST(Display, WritesDigitsWithoutLineFeed) {
    auto dir = temp_dir("write");
    write_file(dir / "brightness", "12345\n");
    display::Backlight light{dir, 255, 0};
    EXPECT_TRUE(display::write(light, 3));
    EXPECT_EQ(read_file(dir / "brightness"), "3");
    EXPECT_FALSE(display::write(display::Backlight{dir / "gone", 255, 0}, 3));
}
