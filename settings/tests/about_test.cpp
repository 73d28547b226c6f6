#include "about.hpp"

#include "fake_tools.hpp"
#include "pages_support.hpp"

#include <gtest/gtest.h>

using namespace settings;

namespace fs = std::filesystem;
using tamsel::test::temp_dir;
using tamsel::test::write_file;

TEST(About, DeviceDescription) {
    auto dir = temp_dir("device");
    struct {
        const char* file;
        const char* name;
    } cases[] = {
        {"[device]\ndescription = \"Pocket 2 (blue)\"\n", "Pocket 2 (blue)"},
        {"[device]\ndescription = 42\n", "Unknown device"},
        {"[device]\ndescription = [\"a\"]\n", "Unknown device"},
        {"[device]\ndescription \"x\"\n", "Unknown device"},
        {"[other]\ndescription = \"x\"\n", "Unknown device"},
    };
    for (auto& c : cases) {
        write_file(dir / "device.toml", c.file);
        EXPECT_EQ(about::name(dir / "device.toml"), c.name) << c.file;
    }
    EXPECT_EQ(about::name(dir / "missing.toml"), "Unknown device");
    EXPECT_EQ(about::name(dir), "Unknown device"); // a folder is a read error
}

TEST(About, FileRows) {
    auto dir = temp_dir("about");
    auto os = dir / "os-release", prop = dir / "build.prop", mem = dir / "meminfo";
    struct {
        const char* text;
        const char* software;
    } releases[] = {
        {"NAME=Foo\nPRETTY_NAME=\"Foo Linux 1.0\"\n", "Tamsel on Foo Linux 1.0"},
        {"PRETTY_NAME=''Foo \"x\"''\r\n", "Tamsel on ''Foo \"x\"''"},
        {"NAME=Foo\n", "Tamsel"},
        {"PRETTY_NAME =Foo\n", "Tamsel"},
    };
    for (auto& c : releases) {
        write_file(os, c.text);
        EXPECT_EQ(about::software(os), c.software) << c.text;
    }
    EXPECT_EQ(about::software(dir / "none"), "Tamsel");

    write_file(prop, "ro.build.x=1\nro.system.build.version.release=13\n");
    EXPECT_EQ(about::android(prop), "Android 13");
    write_file(prop, "ro.build.version.release=13\n");
    EXPECT_EQ(about::android(prop), std::nullopt);
    EXPECT_EQ(about::android(dir / "none"), std::nullopt);

    struct {
        const char* text;
        const char* memory;
    } mems[] = {
        {"MemTotal:        3884544 kB\nMemFree: 1 kB\n", "3.7 GB"},
        {"MemFree: 1 kB\nMemTotal: +1048576 kB\n", "1.0 GB"},
        {"MemTotal: abc kB\n", "0.0 GB"},
        {"MemTotal:\n", "0.0 GB"},
    };
    for (auto& c : mems) {
        write_file(mem, c.text);
        EXPECT_EQ(about::memory(mem), c.memory) << c.text;
    }
    EXPECT_EQ(about::memory(dir / "none"), "0.0 GB");
}

TEST(About, CommandTexts) {
    EXPECT_EQ(about::kernel("6.12.1-tamsel\n"), "6.12.1-tamsel");
    EXPECT_EQ(about::kernel(std::nullopt), "?");

    const char* header = "Filesystem     1K-blocks     Used Available Use% Mounted on\n";
    struct {
        std::optional<std::string> out;
        const char* text;
    } cases[] = {
        {std::string(header) + "/dev/root 30832636 12345678 17000000 43% /\n",
         "12 GB of 31 GB used"},
        {std::string(header), "?"},
        {std::string(header) + "/dev/root 30832636 - 43% /\n", "?"},
        {std::string(""), "?"},
        {std::nullopt, "?"},
    };
    for (auto& c : cases) EXPECT_EQ(about::storage(c.out), c.text) << c.out.value_or("none");
}

namespace {
Paths fixture(const fs::path& dir) {
    Paths paths;
    paths.device_config = (dir / "device.toml").string();
    paths.os_release = (dir / "os-release").string();
    paths.build_prop = (dir / "build.prop").string();
    paths.meminfo = (dir / "meminfo").string();
    return paths;
}
} // namespace

TEST(AboutGui, RowsFromFilesAndCommands) {
    adw_init();
    auto dir = temp_dir("gui-about");
    write_file(dir / "device.toml", "[device]\nname = \"pocket\"\ndescription = \"Pocket 2\"\n");
    write_file(dir / "os-release", "NAME=Tamsel\nPRETTY_NAME=\"Tamsel 1.0 (Harbour)\"\n");
    write_file(dir / "build.prop", "ro.system.build.version.release=13\n");
    write_file(dir / "meminfo", "MemTotal:        3884544 kB\n");
    tamsel::test::tool("uname", "6.12.1-tamsel\n");
    tamsel::test::tool("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                             "/dev/mmcblk0p2 30832636 12345678 17000000 43% /\n");
    tamsel::test::clear_tool_log();
    test::Body page(about::page(fixture(dir)));
    auto groups = page.find(ADW_TYPE_PREFERENCES_GROUP);
    ASSERT_EQ(groups.size(), 2u);
    // The commands answer off the main loop.
    ASSERT_TRUE(test::spin_until([&] { return test::rows(groups[1]).back().second != ""; }));
    EXPECT_EQ(test::rows(groups[0]), (test::Rows{{"Name", "Pocket 2"},
                                                 {"Software", "Tamsel on Tamsel 1.0 (Harbour)"},
                                                 {"Kernel", "6.12.1-tamsel"},
                                                 {"Android apps", "Android 13"}}));
    EXPECT_EQ(test::rows(groups[1]),
              (test::Rows{{"Memory", "3.7 GB"}, {"Storage", "12 GB of 31 GB used"}}));
    using Call = std::vector<std::string>;
    EXPECT_EQ(tamsel::test::tool_calls(), (std::vector<Call>{{"uname", "-r"}, {"df", "-k", "/"}}));
}

TEST(AboutGui, FallbacksWhenNothingIsThere) {
    adw_init();
    tamsel::test::tool("uname", "", 1);
    tamsel::test::tool("df", "", 1);
    test::Body page(about::page(fixture(temp_dir("gui-about-empty"))));
    ASSERT_TRUE(test::spin_until([&] { return page.rows().back().second != ""; }));
    EXPECT_EQ(page.rows(), (test::Rows{{"Name", "Unknown device"},
                                       {"Software", "Tamsel"},
                                       {"Kernel", "?"},
                                       {"Memory", "0.0 GB"},
                                       {"Storage", "?"}}));
}
