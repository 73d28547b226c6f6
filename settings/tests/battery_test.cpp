#include "battery.hpp"
#include "list.hpp"

#include "fake_tools.hpp"
#include "pages_support.hpp"

#include <gtest/gtest.h>

using namespace settings;

namespace fs = std::filesystem;
using tamsel::test::temp_dir;
using tamsel::test::write_file;

TEST(Battery, FindsOnlyTheExactTypeAmongSupplies) {
    auto dir = temp_dir("supplies");
    write_file(dir / "AC/type", "Mains\n");
    write_file(dir / "lower/type", "battery\n");
    fs::create_directories(dir / "notype");
    write_file(dir / "BAT0/type", "Battery\n");
    write_file(dir / "BAT0/capacity", " 85\n");
    EXPECT_EQ(battery::battery(dir), dir / "BAT0");
    EXPECT_EQ(battery::attr(dir / "BAT0", "capacity"), "85");
    EXPECT_EQ(battery::summary(dir), "85%");

    fs::remove_all(dir / "BAT0");
    EXPECT_EQ(battery::battery(dir), std::nullopt);
    EXPECT_EQ(battery::summary(dir), std::nullopt);
    EXPECT_EQ(battery::battery(dir / "missing"), std::nullopt);
}

TEST(Battery, AttributesThatAreNotText) {
    auto supplies = temp_dir("bad-supplies");
    auto dir = supplies / "BAT1";
    write_file(dir / "type", "Battery");
    write_file(dir / "status", "\xff\xfe");
    EXPECT_EQ(battery::attr(dir, "status"), std::nullopt);
    EXPECT_EQ(battery::attr(dir, "health"), std::nullopt);
    // A battery without a readable capacity has no status text.
    EXPECT_EQ(battery::battery(supplies), dir);
    EXPECT_EQ(battery::summary(supplies), std::nullopt);
}

TEST(Battery, RowTexts) {
    using O = std::optional<std::string>;
    EXPECT_EQ(battery::charge(O("85")), "85%");
    EXPECT_EQ(battery::charge(std::nullopt), "?");
    EXPECT_EQ(battery::level(O("85")), 85.0);
    EXPECT_EQ(battery::level(O("full")), 0.0);
    EXPECT_EQ(battery::level(O("104")), 100.0);
    EXPECT_EQ(battery::level(O("nan")), 0.0);
    EXPECT_EQ(battery::level(std::nullopt), 0.0);

    struct {
        O temp;
        O text;
    } temps[] = {
        {"315", "31.5 °C"},
        {"-50", "-5.0 °C"},
        {"n/a", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (auto& c : temps)
        EXPECT_EQ(battery::temperature(c.temp), c.text) << c.temp.value_or("none");

    struct {
        O full, design, text;
    } caps[] = {
        {"300", "320", "94% of new"}, {"300", "0", std::nullopt},
        {"300", "-5", std::nullopt},  {"300", std::nullopt, std::nullopt},
        {"x", "320", std::nullopt},
    };
    for (auto& c : caps)
        EXPECT_EQ(battery::capacity(c.full, c.design), c.text)
            << c.full.value_or("none") << "/" << c.design.value_or("none");
}

TEST(BatteryGui, RowsFollowTheAttributes) {
    adw_init();
    auto dir = temp_dir("gui-supplies");
    write_file(dir / "AC/type", "Mains\n");
    auto bat = dir / "BAT0";
    for (auto [name, text] : {std::pair{"type", "Battery\n"},
                              {"capacity", "85\n"},
                              {"status", "Charging\n"},
                              {"health", "Good\n"},
                              {"temp", "315\n"},
                              {"charge_full", "300\n"},
                              {"charge_full_design", "320\n"}})
        write_file(bat / name, text);
    {
        test::Body page(battery::page(dir));
        EXPECT_EQ(page.rows(), (test::Rows{{"Charge", "85%"},
                                           {"State", "Charging"},
                                           {"Health", "Good"},
                                           {"Temperature", "31.5 °C"},
                                           {"Capacity", "94% of new"}}));
        auto bars = page.find(GTK_TYPE_LEVEL_BAR);
        ASSERT_EQ(bars.size(), 1u);
        EXPECT_EQ(gtk_level_bar_get_value(GTK_LEVEL_BAR(bars[0])), 85.0);
        EXPECT_EQ(gtk_level_bar_get_max_value(GTK_LEVEL_BAR(bars[0])), 100.0);
    }
    for (auto name : {"capacity", "status", "health", "temp", "charge_full"})
        fs::remove(bat / name);
    {
        test::Body page(battery::page(dir));
        EXPECT_EQ(page.rows(), (test::Rows{{"Charge", "?"}, {"State", "?"}}));
        EXPECT_EQ(gtk_level_bar_get_value(GTK_LEVEL_BAR(page.find(GTK_TYPE_LEVEL_BAR).at(0))), 0.0);
    }
    fs::remove_all(bat);
    test::Body none(battery::page(dir));
    EXPECT_EQ(none.rows(), (test::Rows{{"Battery", "None"}}));
}

namespace {
const list::Section* battery_row(const std::vector<std::vector<list::Section>>& table) {
    for (auto& group : table)
        for (auto& section : group)
            if (section.title == "Battery") return &section;
    return nullptr;
}
} // namespace

TEST(BatteryGui, MainListRowOnlyWithABattery) {
    adw_init();
    auto dir = temp_dir("list-supplies");
    Paths paths;
    paths.power_supply = dir.string();
    EXPECT_EQ(battery_row(list::sections(paths)), nullptr);
    write_file(dir / "BAT1/type", "Battery\n");
    write_file(dir / "BAT1/capacity", "42\n");
    auto table = list::sections(paths);
    auto row = battery_row(table);
    ASSERT_NE(row, nullptr);
    auto& page = std::get<list::Page>(row->kind);
    EXPECT_EQ(page.summary(), "42%");
    write_file(dir / "BAT1/capacity", "41\n"); // read fresh every time
    EXPECT_EQ(page.summary(), "41%");
}
