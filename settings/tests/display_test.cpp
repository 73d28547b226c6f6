#include "display.hpp"

#include "fake_tools.hpp"
#include "pages_support.hpp"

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

    struct {
        const char* max;
        const char* now;
        double maximum, current, position;
    } cases[] = {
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
    struct {
        double position, maximum;
        std::uint64_t raw;
    } cases[] = {
        {1, 255, 3}, {100, 255, 255}, {50, 255, 128}, {1, 10, 1}, {1, 1, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(display::raw(c.position, c.maximum), c.raw) << c.position << "/" << c.maximum;
}

TEST(Display, WritesDigitsWithoutLineFeed) {
    auto dir = temp_dir("write");
    write_file(dir / "brightness", "12345\n");
    display::Backlight light{dir, 255, 0};
    EXPECT_TRUE(display::write(light, 3));
    EXPECT_EQ(read_file(dir / "brightness"), "3");
    EXPECT_FALSE(display::write(display::Backlight{dir / "gone", 255, 0}, 3));
}

TEST(DisplayGui, SliderStartsAtTheBrightnessAndWritesIt) {
    adw_init();
    auto dir = temp_dir("gui-backlight");
    write_file(dir / "panel/max_brightness", "255\n");
    write_file(dir / "panel/brightness", "128\n");
    test::Body page(display::page(dir));
    auto scales = page.find(GTK_TYPE_SCALE);
    ASSERT_EQ(scales.size(), 1u);
    GtkRange* scale = GTK_RANGE(scales[0]);
    EXPECT_EQ(gtk_range_get_value(scale), 50.0);
    EXPECT_EQ(read_file(dir / "panel/brightness"), "128\n"); // building writes nothing
    gtk_range_set_value(scale, 1);
    EXPECT_EQ(read_file(dir / "panel/brightness"), "3");
    gtk_range_set_value(scale, 100);
    EXPECT_EQ(read_file(dir / "panel/brightness"), "255");

    // A write that fails is ignored and the slider stays.
    fs::remove_all(dir / "panel");
    gtk_range_set_value(scale, 30);
    EXPECT_EQ(gtk_range_get_value(scale), 30.0);
}

TEST(DisplayGui, NoBacklightLeavesTheGroupEmpty) {
    adw_init();
    test::Body page(display::page(temp_dir("no-backlight")));
    auto groups = page.find(ADW_TYPE_PREFERENCES_GROUP);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_STREQ(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(groups[0])), "Brightness");
    EXPECT_STREQ(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(groups[1])), "Appearance");
    EXPECT_TRUE(page.find(GTK_TYPE_SCALE).empty());
    EXPECT_EQ(test::rows(groups[0]).size(), 0u);
}

TEST(DisplayGui, DarkSwitchForcesTheStyle) {
    adw_init();
    AdwStyleManager* styles = adw_style_manager_get_default();
    adw_style_manager_set_color_scheme(styles, ADW_COLOR_SCHEME_FORCE_LIGHT);
    test::Body page(display::page(temp_dir("dark-backlight")));
    auto switches = page.find(ADW_TYPE_SWITCH_ROW);
    ASSERT_EQ(switches.size(), 1u);
    AdwSwitchRow* dark = ADW_SWITCH_ROW(switches[0]);
    EXPECT_EQ(test::title(switches[0]), "Dark");
    EXPECT_FALSE(adw_switch_row_get_active(dark));
    adw_switch_row_set_active(dark, true);
    EXPECT_TRUE(adw_style_manager_get_dark(styles));
    adw_switch_row_set_active(dark, false);
    EXPECT_FALSE(adw_style_manager_get_dark(styles));
    EXPECT_EQ(adw_style_manager_get_color_scheme(styles), ADW_COLOR_SCHEME_FORCE_LIGHT);

    // The switch starts from the style in force.
    adw_style_manager_set_color_scheme(styles, ADW_COLOR_SCHEME_FORCE_DARK);
    test::Body again(display::page(temp_dir("dark-backlight")));
    EXPECT_TRUE(adw_switch_row_get_active(ADW_SWITCH_ROW(again.find(ADW_TYPE_SWITCH_ROW).at(0))));
    adw_style_manager_set_color_scheme(styles, ADW_COLOR_SCHEME_DEFAULT);
}
