// The text of a system error, in the form every program's messages use.
#pragma once

#include <format>
#include <string>

#include <string.h>

namespace tamsel {

// "description (os error N)" for an errno value. strerror_r (the GNU one)
// is safe on any thread, unlike strerror.
inline std::string os_error(int error) {
    char buf[256];
    const char* text = ::strerror_r(error, buf, sizeof buf);
    return std::format("{} (os error {})", text, error);
}

} // namespace tamsel
