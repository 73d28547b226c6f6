// How debugd says that something failed: every fallible call returns a
// Result, and TRY passes a failure on to the caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace debugd {

// A value, or the text that says what went wrong: the system's own text for
// an error number, or one of the named texts beside the code that fails.
template <class T = void>
using Result = std::expected<T, std::string>;

// The system's text for an error number, as a failed Result.
std::unexpected<std::string> os_failure(int error);
// One of the named texts, as a failed Result.
inline std::unexpected<std::string> fail_with(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The value of a Result, or an early return of its error from the enclosing
// function (which returns a Result of any type).
#define TRY(...)                                                                                   \
    ({                                                                                             \
        auto&& try_result_ = (__VA_ARGS__);                                                        \
        if (!try_result_) return std::unexpected(std::move(try_result_).error());                  \
        std::move(try_result_).value();                                                            \
    })

namespace error {
inline constexpr std::string_view end_of_input = "end of input";
inline constexpr std::string_view not_regular_file = "not a regular file";
inline constexpr std::string_view stopped = "stopped";
} // namespace error

} // namespace debugd
