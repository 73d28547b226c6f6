#include "result.hpp"

#include "devconf.hpp"

namespace debugd {

std::unexpected<std::string> os_failure(int error) { return std::unexpected(devconf::os_error(error)); }

} // namespace debugd
