// Desktop notifications through the session's notification server.
#pragma once

#include <string>

namespace modem::notify {

// Posts one new notification and forgets it: no id is kept and no failure
// (no session bus, no server, an error reply) is reported.
void post(const std::string& desktop_entry, const std::string& app_name, const std::string& summary,
          const std::string& body);

} // namespace modem::notify
