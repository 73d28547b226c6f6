// The install script's output: one command per line.
//
//   progress P [T]   bar at P percent, status text T
//   error M          M is the latest error message
//   done             the install succeeded
//
// Anything else is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace installer::protocol {

struct Progress {
    double fraction = 0; // 0 to 1
    std::string label;
};
struct Failure {
    std::string message;
};
struct Done {};
struct Ignored {};

using Line = std::variant<Progress, Failure, Done, Ignored>;

// Parses one line without its line feed. Total: any bytes give a Line.
Line parse(std::string_view line);

// What the lines of one install run have said so far.
struct Outcome {
    bool done = false;
    std::optional<std::string> last_error;
};

void apply(Outcome& outcome, const Line& line);

// The fail page text for an install that ended without "done".
std::string failure_text(const Outcome& outcome);

} // namespace installer::protocol
