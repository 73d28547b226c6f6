// Small readers shared by the pages that look at sysfs, procfs and tool output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings::files {

// The whole file as text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read(const std::filesystem::path& path);

// The full paths of a directory's entries in the order the listing returns
// them; unreadable entries are skipped, an unlistable directory gives none.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir);

// A decimal floating-point number making up the whole text ("+" allowed).
std::optional<double> number(std::string_view text);

// An unsigned 64-bit decimal number making up the whole text ("+" allowed).
std::optional<std::uint64_t> unsigned_number(std::string_view text);

// Words split at runs of white space.
std::vector<std::string_view> words(std::string_view text);

} // namespace settings::files
