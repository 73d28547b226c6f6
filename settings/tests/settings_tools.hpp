// Fake system tools for the settings tests: each answers a command line with
// the fixture stored for exactly those arguments, fails for any other, and
// keeps what it read on its standard input.
#pragma once

#include "fake_tools.hpp"

#include <string>
#include <vector>

namespace settings::test {

using namespace tamsel::test;

inline std::string answer_path(const std::string& name, const std::vector<std::string>& args) {
    std::string key;
    for (auto& a : args) key += a + "_";
    return tools_dir() + "/" + name + ".d/" + key;
}

// Installs `name` as a fake tool with no answers yet.
inline void fixture_tool(const std::string& name) {
    std::string dir = tools_dir() + "/" + name;
    tool_script(name, "key=$(printf '%s_' \"$@\")\n"
                      "cat >> " +
                          sh_quote(dir + ".stdin") +
                          "\n"
                          "f=" +
                          sh_quote(dir + ".d/") +
                          "\"$key\"\n"
                          "[ -f \"$f\" ] || exit 1\n"
                          "cat \"$f\"");
    std::filesystem::create_directories(dir + ".d");
}

// `name args...` prints `out` and succeeds from now on.
inline void answer(const std::string& name, const std::vector<std::string>& args,
                   const std::string& out) {
    write_file(answer_path(name, args), out);
}

// `name args...` fails from now on.
inline void fail(const std::string& name, const std::vector<std::string>& args) {
    std::filesystem::remove(answer_path(name, args));
}

// Everything the tool has read on its standard input so far.
inline std::string tool_stdin(const std::string& name) {
    return read_file(tools_dir() + "/" + name + ".stdin");
}

} // namespace settings::test
