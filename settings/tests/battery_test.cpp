#include "battery.hpp"

#include "fake_tools.hpp"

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

    struct { O temp; O text; } temps[] = {
        {"315", "31.5 °C"}, {"-50", "-5.0 °C"}, {"n/a", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (auto& c : temps) EXPECT_EQ(battery::temperature(c.temp), c.text) << c.temp.value_or("none");

    struct { O full, design, text; } caps[] = {
        {"300", "320", "94% of new"},
        {"300", "0", std::nullopt},
        {"300", "-5", std::nullopt},
        {"300", std::nullopt, std::nullopt},
        {"x", "320", std::nullopt},
    };
    for (auto& c : caps)
        EXPECT_EQ(battery::capacity(c.full, c.design), c.text) << c.full.value_or("none") << "/"
                                                               << c.design.value_or("none");
}
