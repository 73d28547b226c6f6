#include "sound.hpp"

#include "fake_tools.hpp"
#include "pages_support.hpp"

#include <gtest/gtest.h>

using namespace settings;

TEST(Sound, ReadsWpctlOutput) {
    struct {
        const char* out;
        std::optional<double> volume;
        bool muted;
        double position;
    } cases[] = {
        {"Volume: 0.40\n", 0.40, false, 40},  {"Volume: 0.40 [MUTED]\n", 0.40, true, 40},
        {"Volume: 1.50\n", 1.50, false, 100}, {"Volume:\n", std::nullopt, false, 0},
        {"", std::nullopt, false, 0},         {"Volume: loud\n", std::nullopt, false, 0},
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

namespace {
void wpctl(const char* sink, const char* source) {
    tamsel::test::tool_script(
        "wpctl", std::string("case \"$1 $2\" in\n") + "'get-volume @DEFAULT_AUDIO_SINK@') " + sink +
                     ";;\n" + "'get-volume @DEFAULT_AUDIO_SOURCE@') " + source + ";;\n" + "esac");
}
} // namespace

TEST(SoundGui, SlidersAndTogglesRunWpctl) {
    adw_init();
    wpctl("echo 'Volume: 0.40'", "echo 'Volume: 0.40 [MUTED]'");
    test::Body page(sound::page());
    auto groups = page.find(ADW_TYPE_PREFERENCES_GROUP);
    ASSERT_EQ(groups.size(), 2u);
    // The rows come once wpctl has answered, off the main loop.
    ASSERT_TRUE(test::spin_until([&] { return page.find(GTK_TYPE_SCALE).size() == 2; }));
    EXPECT_STREQ(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(groups[0])), "Speaker");
    EXPECT_STREQ(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(groups[1])), "Microphone");

    std::vector<GtkRange*> scales;
    std::vector<GtkToggleButton*> toggles;
    for (auto* g : groups) {
        scales.push_back(GTK_RANGE(test::find(g, GTK_TYPE_SCALE).at(0)));
        toggles.push_back(GTK_TOGGLE_BUTTON(test::find(g, GTK_TYPE_TOGGLE_BUTTON).at(0)));
    }
    EXPECT_EQ(gtk_range_get_value(scales[0]), 40.0);
    EXPECT_EQ(gtk_range_get_value(scales[1]), 40.0);
    EXPECT_TRUE(gtk_toggle_button_get_active(toggles[0]));
    EXPECT_FALSE(gtk_toggle_button_get_active(toggles[1]));
    // The toggles show their state: sound on, or muted.
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(toggles[0])), "audio-volume-high-symbolic");
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(toggles[1])), "microphone-disabled-symbolic");

    tamsel::test::clear_tool_log();
    gtk_range_set_value(scales[0], 55);
    gtk_toggle_button_set_active(toggles[1], true);
    gtk_toggle_button_set_active(toggles[0], false);
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(toggles[0])), "audio-volume-muted-symbolic");
    EXPECT_STREQ(gtk_button_get_icon_name(GTK_BUTTON(toggles[1])),
                 "audio-input-microphone-symbolic");
    using Call = std::vector<std::string>;
    EXPECT_TRUE(test::spin_until([] { return tamsel::test::tool_calls("wpctl").size() >= 3; }));
    EXPECT_EQ(tamsel::test::tool_calls("wpctl"),
              (std::vector<Call>{{"set-volume", "@DEFAULT_AUDIO_SINK@", "55%"},
                                 {"set-mute", "@DEFAULT_AUDIO_SOURCE@", "0"},
                                 {"set-mute", "@DEFAULT_AUDIO_SINK@", "1"}}));
}

TEST(SoundGui, NotAvailableWithoutAVolume) {
    adw_init();
    wpctl("exit 1", "echo 'Volume:'");
    test::Body page(sound::page());
    ASSERT_TRUE(test::spin_until([&] { return page.rows().size() == 2; }));
    EXPECT_EQ(page.rows(), (test::Rows{{"Not available", ""}, {"Not available", ""}}));
    EXPECT_TRUE(page.find(GTK_TYPE_SCALE).empty());
}
