// Candidate target disks, read from sysfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace installer {

struct Disk {
    std::string path;       // "/dev/" and the block device name
    std::string model;      // empty when unreadable
    std::uint64_t size = 0; // bytes
    bool removable = false;
};

// Where the disk scan looks; the defaults are the running system's.
struct Sources {
    std::filesystem::path sys_block = "/sys/block";
    std::filesystem::path sys_class_block = "/sys/class/block";
    std::filesystem::path live_label = "/dev/disk/by-label/tamsel_live";
};

// Smallest disk the system is installed on: 8 GiB.
inline constexpr std::uint64_t min_disk_size = 8589934592;

// The file's text trimmed at both ends, or empty text if it cannot be read.
std::string read(const std::filesystem::path& file);

// The whole-disk name of the medium behind the live label link (sdb for
// sdb1), if there is one.
std::optional<std::string> live_disk(const Sources& src);

// Disks of at least 8 GiB that are neither virtual nor the live medium,
// sorted by path.
std::vector<Disk> disks(const Sources& src = {});

// "500 GB", "2.0 TB": decimal units, rounded to nearest with ties to even.
std::string size_text(std::uint64_t bytes);

// What a row shows under the title: path, size and " · removable".
std::string subtitle(const Disk& disk);

} // namespace installer
