#include "result.hpp"

#include <text.hpp>

namespace debugd {

std::unexpected<std::string> os_failure(int error) {
    return std::unexpected(tamsel::os_error(error));
}

} // namespace debugd
