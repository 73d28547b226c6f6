// Today's date as the store stamps it, for stamps the list shows as a time.
#pragma once

#include "gobj.hpp"
#include "messages.hpp"

#include <string>

namespace messages_test {

inline std::string today() {
    modem::messages::DateTime now(g_date_time_new_now_local());
    tamsel::GStr s(g_date_time_format(now.get(), "%Y-%m-%d"));
    return s.str();
}

} // namespace messages_test
