#include "wallpaper.hpp"

#include "fake_tools.hpp"

#include <gtest/gtest.h>

using namespace settings;

namespace fs = std::filesystem;
using tamsel::test::read_file;
using tamsel::test::temp_dir;
using tamsel::test::write_file;

TEST(Wallpaper, ShipsOnlyLowerCasePngSorted) {
    auto dir = temp_dir("wallpapers");
    for (auto name : {"b.png", "A.png", "c.PNG", ".png", "notes.txt"}) write_file(dir / name, "x");
    fs::create_directories(dir / "d.png"); // the entry's type does not matter
    EXPECT_EQ(wallpaper::shipped(dir), (std::vector<fs::path>{dir / "A.png", dir / "b.png", dir / "d.png"}));
    EXPECT_TRUE(wallpaper::shipped(dir / "missing").empty());
}

TEST(Wallpaper, ChoiceFileRoundTrip) {
    auto home = temp_dir("wphome");
    auto file = home / ".config/tamsel/wallpaper";
    EXPECT_EQ(wallpaper::current(file), std::nullopt);

    wallpaper::set(fs::path("/pics/b.png"), file); // creates the missing folders
    EXPECT_EQ(read_file(file), "/pics/b.png\n");
    EXPECT_EQ(wallpaper::current(file), fs::path("/pics/b.png"));

    write_file(file, "\n\n  /pics/a.png \n\n");
    EXPECT_EQ(wallpaper::current(file), fs::path("/pics/a.png"));
    write_file(file, " \n");
    EXPECT_EQ(wallpaper::current(file), std::nullopt);

    wallpaper::set(std::nullopt, file);
    EXPECT_FALSE(fs::exists(file));
    wallpaper::set(std::nullopt, file); // deleting again is no failure
    EXPECT_EQ(wallpaper::current(file), std::nullopt);
}

TEST(Wallpaper, ChoiceFileIsUnderHome) {
    EXPECT_EQ(wallpaper::choice_file(), fs::path(g_get_home_dir()) / ".config/tamsel/wallpaper");
}

TEST(Wallpaper, Captions) {
    struct { wallpaper::Choice choice; const char* text; } cases[] = {
        {std::nullopt, "Default"},
        {fs::path("/w/b.png"), "B"},
        {fs::path("/w/dunes at night.png"), "Dunes at night"},
        {fs::path("/w/éte.png"), "Éte"},
        {fs::path("/w/straße.tar.png"), "Straße.tar"},
        {fs::path("/w/\xff" "x.png"), "\xef\xbf\xbdx"},
    };
    for (auto& c : cases) EXPECT_EQ(wallpaper::caption(c.choice), c.text);
}

TEST(Wallpaper, UnderComparesComponents) {
    EXPECT_TRUE(wallpaper::under("/usr/share/tamsel/wallpapers/a.png", "/usr/share/tamsel/wallpapers"));
    EXPECT_TRUE(wallpaper::under("/usr/share/tamsel/wallpapers//a.png", "/usr/share/tamsel/wallpapers"));
    EXPECT_FALSE(wallpaper::under("/usr/share/tamsel/wallpapers2/a.png", "/usr/share/tamsel/wallpapers"));
    EXPECT_FALSE(wallpaper::under("/home/u/a.png", "/usr/share/tamsel/wallpapers"));
}
