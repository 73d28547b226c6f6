// A small sysfs and /dev tree laid out the way the kernel and udev do it:
// /sys/block and /sys/class/block hold links into /sys/devices, partitions
// are directories inside their disk, and the label link points at a node.
#pragma once

#include "disks.hpp"
#include "fake_tools.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace installer::test {

namespace fs = std::filesystem;

struct Sysfs {
    fs::path root;

    explicit Sysfs(const std::string& name) : root(tamsel::test::temp_dir(name)) {
        fs::create_directories(root / "sys/block");
        fs::create_directories(root / "sys/class/block");
        fs::create_directories(root / "dev/disk/by-label");
    }

    Sources sources() const {
        return {root / "sys/block", root / "sys/class/block",
                root / "dev/disk/by-label/tamsel_live"};
    }

    fs::path device(const std::string& name) const {
        return root / "sys/devices/pci0000:00/host0/block" / name;
    }

    // A whole disk of `sectors` 512-byte sectors; `size` is written verbatim
    // when given instead.
    void disk(const std::string& name, std::uint64_t sectors,
              const std::optional<std::string>& model = std::nullopt,
              const std::string& removable = "0\n",
              const std::optional<std::string>& size = std::nullopt) {
        fs::path dir = device(name);
        tamsel::test::write_file(dir / "size", size ? *size : std::to_string(sectors) + "\n");
        tamsel::test::write_file(dir / "removable", removable);
        if (model) tamsel::test::write_file(dir / "device/model", *model);
        fs::create_symlink(fs::relative(dir, root / "sys/block"), root / "sys/block" / name);
        fs::create_symlink(fs::relative(dir, root / "sys/class/block"),
                           root / "sys/class/block" / name);
    }

    void partition(const std::string& disk, const std::string& name) {
        fs::path dir = device(disk) / name;
        tamsel::test::write_file(dir / "partition", "1\n");
        fs::create_symlink(fs::relative(dir, root / "sys/class/block"),
                           root / "sys/class/block" / name);
    }

    // The live label link, as udev makes it: ../../NODE.
    void live_label(const std::string& node) {
        tamsel::test::write_file(root / "dev" / node, "");
        fs::create_symlink("../../" + node, root / "dev/disk/by-label/tamsel_live");
    }
};

} // namespace installer::test
