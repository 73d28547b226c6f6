#pragma once

#include "text.hpp"

namespace installer {

using tamsel::valid_utf8;

} // namespace installer
