// Fake command-line tools for tests run with the harness's --tools option.
//
// Each tool is a small shell script in $TAMSEL_TOOLS (first on PATH) that
// appends its name and argument vector, TAB-separated, as one line to
// $TAMSEL_TOOL_LOG, then prints its fixture output and exits with its status.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tamsel::test {

inline std::string tools_dir() {
    const char* d = std::getenv("TAMSEL_TOOLS");
    return d ? d : "";
}

inline std::string tool_log_path() {
    const char* d = std::getenv("TAMSEL_TOOL_LOG");
    return d ? d : "";
}

// Single-quotes `s` for /bin/sh.
inline std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Writes the tool `name` with a custom shell body run after the logging line.
// The body sees the arguments as "$@".
inline void tool_script(const std::string& name, const std::string& body,
                        const std::string& dir = tools_dir()) {
    std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n"
      << "{ printf '%s' " << sh_quote(name)
      << "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> "
         "\"$TAMSEL_TOOL_LOG\"\n"
      << body << "\n";
    f.close();
    ::chmod(path.c_str(), 0755);
}

// A tool that prints `output` and exits with `status`.
inline void tool(const std::string& name, const std::string& output = "", int status = 0,
                 const std::string& dir = tools_dir()) {
    std::string data = dir + "/." + name + ".out";
    std::ofstream(data, std::ios::trunc) << output;
    tool_script(name, "cat " + sh_quote(data) + "\nexit " + std::to_string(status), dir);
}

// Every logged call, oldest first; each call is its name then its arguments.
// A tool writes its line in several pieces, so a line without its line feed
// is a call still being logged and is left for the next look.
inline std::vector<std::vector<std::string>> tool_calls() {
    std::vector<std::vector<std::string>> calls;
    std::ifstream f(tool_log_path());
    std::string line;
    while (std::getline(f, line)) {
        if (f.eof()) break; // no line feed after it
        std::vector<std::string> words;
        std::string word;
        std::istringstream in(line);
        while (std::getline(in, word, '\t')) words.push_back(word);
        calls.push_back(words);
    }
    return calls;
}

// Calls of one tool only, without the name.
inline std::vector<std::vector<std::string>> tool_calls(const std::string& name) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : tool_calls())
        if (!c.empty() && c[0] == name) out.emplace_back(c.begin() + 1, c.end());
    return out;
}

inline void clear_tool_log() {
    std::ofstream(tool_log_path(), std::ios::trunc);
}

// A fresh directory under the harness's temporary folder.
inline std::filesystem::path temp_dir(const std::string& name) {
    const char* base = std::getenv("TAMSEL_TEST_TMP");
    std::filesystem::path p = std::filesystem::path(base ? base : "/tmp") / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace tamsel::test
