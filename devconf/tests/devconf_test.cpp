#include "devconf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using devconf::Device;
using devconf::Value;

namespace {

Value str(const char* s) {
    return Value{std::string(s)};
}
Value num(std::int64_t n) {
    return Value{n};
}
Value list(std::vector<std::string> l) {
    return Value{std::move(l)};
}

struct ValueCase {
    const char* text;
    std::optional<Value> want;
};

} // namespace

TEST(ParseValue, Table) {
    const ValueCase cases[] = {
        {"", std::nullopt},
        {"\"plain\"", str("plain")},
        {"\"\"", str("")},
        {"\"", std::nullopt},
        {"\"tab\\there\\nline\"", str("tab\there\nline")},
        {"\"say \\\"hi\\\" \\\\ \\q\"", str("say \"hi\" \\ q")},
        {"\"a\"b\"", str("a\"b")},
        {"\"trailing\\\"", std::nullopt},
        {"\"ends in \\\\\"", str("ends in \\")},
        {"true", Value{true}},
        {"false", Value{false}},
        {"True", std::nullopt},
        {"FALSE", std::nullopt},
        {"1_000_000", num(1000000)},
        {"-_1", num(-1)},
        {"+42", num(42)},
        {"9223372036854775807", num(INT64_MAX)},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", num(INT64_MIN)},
        {"-9223372036854775809", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"-", std::nullopt},
        {"_", std::nullopt},
        {"+-1", std::nullopt},
        {"word", std::nullopt},
        {"[\"a\", \"b\",]", list({"a", "b"})},
        {"[]", list({})},
        {"[  ,  ]", list({})},
        {"[\"a,b\"]", std::nullopt},
        {"[a]", std::nullopt},
        {"[\"a\"", std::nullopt},
        {"[", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(devconf::parse_value(c.text), c.want) << "value text: " << c.text;
    }
}

TEST(Parse, SectionsKeysAndComments) {
    auto d = Device::parse("top = 1\n"
                           "# comment\n"
                           "\n"
                           "[ device ]\n"
                           "name = \"Tamsel One\" # the product\n"
                           "description = \"phone #1 \\\" # still inside\"\n"
                           "= \"empty key\"\n"
                           "name = \"Tamsel Two\"\n"
                           "[]\n"
                           "blank = true\n"
                           "[device]\r\n"
                           "count = 3\r\n"
                           "[\"q=[x]\"]\n"
                           "k = [\"v\"]");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d->get("", "top"), num(1));
    EXPECT_EQ(*d->get("", "blank"), Value{true});
    EXPECT_EQ(d->get_str("device", "name"), "Tamsel Two");
    EXPECT_EQ(d->get_str("device", "description"), "phone #1 \" # still inside");
    EXPECT_EQ(d->get_str("device", ""), "empty key");
    EXPECT_EQ(*d->get("device", "count"), num(3));
    EXPECT_EQ(*d->get("\"q=[x]\"", "k"), list({"v"}));
    EXPECT_EQ(d->get("device", "missing"), nullptr);
    EXPECT_EQ(d->get("Device", "name"), nullptr);
    EXPECT_EQ(d->get_str("device", "count"), std::nullopt); // not a string: absent
}

TEST(Parse, EmptyInputsGiveNothing) {
    for (const char* text : {"", "\n\n", "# only\n   # comments\n\t\n", "[device]\n"}) {
        auto d = Device::parse(text);
        ASSERT_TRUE(d.has_value()) << text;
        EXPECT_TRUE(d->sections().empty()) << text;
        EXPECT_EQ(d->get("device", "name"), nullptr);
    }
}

TEST(Parse, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"# c\n\n[device]\nname\n", "line 4: expected key = value"},
        {"a = 1\r\nb = bare word  # c\n", "line 2: cannot read value bare word"},
        {"[device]\nname = \"unterminated\\\"\n", "line 2: cannot read value \"unterminated\\\""},
        {"x =\n", "line 1: cannot read value "},
        {"[\n", "line 1: expected key = value"},
    };
    for (const auto& c : cases) {
        auto d = Device::parse(c.text);
        ASSERT_FALSE(d.has_value()) << c.text;
        EXPECT_EQ(d.error(), c.error);
    }
}

TEST(Parse, UnicodeWhiteSpaceIsTrimmed) {
    auto d = Device::parse("\xe3\x80\x80[\xc2\xa0"
                           "device\xe2\x80\x83]\nname\xe2\x80\xa8=\xc2\x85\"x\"\xe2\x81\x9f");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->get_str("device", "name"), "x");
}

TEST(Load, FilesAndErrors) {
    auto dir = std::filesystem::temp_directory_path() / ("devconf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto path = [&](const char* n) { return (dir / n).string(); };

    auto missing = Device::load(path("missing.toml"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->sections().empty());

    std::ofstream(path("good.toml")) << "[device]\nname = \"Tamsel\"\n";
    auto good = Device::load(path("good.toml"));
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(good->get_str("device", "name"), "Tamsel");

    std::ofstream(path("bad.toml")) << "[device]\nname = \"\xff\"\n";
    auto bad = Device::load(path("bad.toml"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with(path("bad.toml") + ": ")) << bad.error();

    auto is_dir = Device::load(dir.string());
    ASSERT_FALSE(is_dir.has_value());
    EXPECT_EQ(is_dir.error(), dir.string() + ": Is a directory (os error 21)");

    std::ofstream(path("syntax.toml")) << "oops\n";
    EXPECT_EQ(Device::load(path("syntax.toml")).error(), "line 1: expected key = value");

    if (geteuid() != 0) {
        ::chmod(path("good.toml").c_str(), 0);
        EXPECT_EQ(Device::load(path("good.toml")).error(),
                  path("good.toml") + ": Permission denied (os error 13)");
    }
    std::filesystem::remove_all(dir);
}
