// Reader of the device configuration file: a small line-oriented format in the
// manner of TOML, parsed whole into section -> key -> value.
#pragma once

#include <text.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace devconf {

struct Value {
    using Str = std::string;
    using Int = std::int64_t;
    using Bool = bool;
    using List = std::vector<std::string>;

    std::variant<Str, Int, Bool, List> data;

    const Str* str() const { return std::get_if<Str>(&data); }
    const Int* integer() const { return std::get_if<Int>(&data); }
    const Bool* boolean() const { return std::get_if<Bool>(&data); }
    const List* list() const { return std::get_if<List>(&data); }
    bool operator==(const Value&) const = default;
};

class Device {
  public:
    using Table = std::map<std::string, Value, std::less<>>;

    // A missing file is an empty Device; any other failure is "{path}: {error}".
    static std::expected<Device, std::string> load(const std::string& path);
    static std::expected<Device, std::string> parse(std::string_view text);

    const Value* get(std::string_view section, std::string_view key) const;
    // The string under section/key; any other kind counts as absent.
    std::optional<std::string> get_str(std::string_view section, std::string_view key) const;

    const std::map<std::string, Table, std::less<>>& sections() const { return sections_; }

  private:
    std::map<std::string, Table, std::less<>> sections_;
};

std::optional<std::string> unquote(std::string_view text);
std::optional<Value> parse_value(std::string_view text);

} // namespace devconf
