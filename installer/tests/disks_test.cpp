#include "disks.hpp"
#include "sysfs_fixture.hpp"

#include <gtest/gtest.h>

using installer::Disk;
using installer::test::Sysfs;

namespace {

std::vector<std::string> paths(const std::vector<Disk>& list) {
    std::vector<std::string> out;
    for (auto& d : list) out.push_back(d.path);
    return out;
}

} // namespace

TEST(Disks, LaptopWithSmallCardListsOnlyTheDisk) {
    Sysfs sys("laptop");
    sys.disk("sda", 976773168, "  WDC WD5000LPCX \n");
    sys.disk("mmcblk0", 15237120, "SD32G");
    auto list = installer::disks(sys.sources());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "/dev/sda");
    EXPECT_EQ(list[0].model, "WDC WD5000LPCX");
    EXPECT_EQ(list[0].size, 500107862016u);
    EXPECT_FALSE(list[0].removable);
    EXPECT_EQ(installer::subtitle(list[0]), "/dev/sda · 500 GB");
}

TEST(Disks, FiltersNamesAndSizesAndSortsByPath) {
    Sysfs sys("filters");
    const std::uint64_t big = 1 << 30;
    for (const char* virt : {"zram0", "loop0", "sr0", "dm-0", "md0", "ram0"}) sys.disk(virt, big);
    sys.disk("sda", big);
    sys.disk("nvme0n1", big);
    sys.disk("mmcblk0", 16777216); // exactly 8 GiB
    sys.disk("mmcblk1", 16777215); // one sector less
    sys.disk("sdb", 0, std::nullopt, "0", "+16777216\n");
    // 2^55 + 2^24 sectors would wrap around to exactly 8 GiB of bytes.
    int n = 0;
    for (const char* bad : {"", "abc", "-5", "1e9", "++5", "16777216 x", "36028797035741184"})
        sys.disk("sdz" + std::to_string(n++), 0, std::nullopt, "0", bad);
    EXPECT_EQ(paths(installer::disks(sys.sources())),
              (std::vector<std::string>{"/dev/mmcblk0", "/dev/nvme0n1", "/dev/sda", "/dev/sdb"}));
}

TEST(Disks, ModelAndRemovable) {
    Sysfs sys("fields");
    sys.disk("sda", 1 << 30, std::nullopt, "1\n");
    sys.disk("sdb", 1 << 30, "Cruzer", " 1 ");
    sys.disk("sdc", 1 << 30, "", "10");
    auto list = installer::disks(sys.sources());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].model, "");
    EXPECT_TRUE(list[0].removable);
    EXPECT_EQ(installer::subtitle(list[0]), "/dev/sda · 550 GB · removable");
    EXPECT_EQ(list[1].model, "Cruzer");
    EXPECT_TRUE(list[1].removable);
    EXPECT_FALSE(list[2].removable);
}

TEST(Disks, LiveMediumIsExcluded) {
    struct Case {
        const char* name;
        const char* label; // node the label link points at; null for no link
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"partition", "sdb1", {"/dev/mmcblk0", "/dev/sda"}},
        {"whole disk", "sdb", {"/dev/mmcblk0", "/dev/sda"}},
        {"mmc partition", "mmcblk0p2", {"/dev/sda", "/dev/sdb"}},
        {"no link", nullptr, {"/dev/mmcblk0", "/dev/sda", "/dev/sdb"}},
        {"dangling link", "sdq1", {"/dev/mmcblk0", "/dev/sda", "/dev/sdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sysfs sys("live");
        for (const char* d : {"sda", "sdb", "mmcblk0"}) sys.disk(d, 1 << 30);
        sys.partition("sdb", "sdb1");
        sys.partition("mmcblk0", "mmcblk0p2");
        if (c.label) {
            sys.live_label(c.label);
            if (std::string(c.label) == "sdq1") std::filesystem::remove(sys.root / "dev/sdq1");
        }
        EXPECT_EQ(paths(installer::disks(sys.sources())), c.listed);
    }
}

TEST(Disks, MissingSysfsGivesNoDisks) {
    Sysfs sys("missing");
    auto src = sys.sources();
    src.sys_block = sys.root / "nowhere";
    EXPECT_TRUE(installer::disks(src).empty());
}

TEST(Disks, ReadTrimsAndToleratesMissingFiles) {
    Sysfs sys("read");
    tamsel::test::write_file(sys.root / "f", "\t value with  spaces \n\n");
    EXPECT_EQ(installer::read(sys.root / "f"), "value with  spaces");
    EXPECT_EQ(installer::read(sys.root / "absent"), "");
    EXPECT_EQ(installer::read(sys.root), ""); // a directory
}

TEST(SizeText, DecimalUnitsRoundedHalfToEven) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {500107862016, "500 GB"},  {8589934592, "9 GB"},
        {8500000000, "8 GB"},  // tie, to even
        {9500000000, "10 GB"}, // tie, to even
        {999999999999, "1000 GB"}, {1000000000000, "1.0 TB"},
        {2000400000000, "2.0 TB"}, {2050000000000, "2.0 TB"}, // tie, to even
        {2150000000000, "2.2 TB"}, // tie, to even; 2.15 is below it in binary
        {2150000000001, "2.2 TB"}, {18446744073709551615u, "18446744.1 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(installer::size_text(c.bytes), c.text) << c.bytes;
}
