#include "fake_tools.hpp"
#include "list.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

using namespace settings;
namespace test = tamsel::test;

TEST(Output, PlaceholderForTheShell) {
    test::tool("nmcli", "ok\n");
    EXPECT_EQ(output("nmcli", {"radio"}), "ok\n");
}
