// Desktop notifications through the session's notification server.
#pragma once

#include <string>
#include <string_view>

namespace modem::notify {

// Posts one new notification and forgets it: no id is kept and no failure
// (no session bus, no server, an error reply) is reported. The body is plain
// text and shows as it stands: it goes out escaped (see `escape`).
void post(const std::string& desktop_entry, const std::string& app_name, const std::string& summary,
          const std::string& body);

// `text` with "&", "<" and ">" as entities. Servers strip tags from a body
// and decode entities, so "I <3 you" would otherwise lose its heart.
std::string escape(std::string_view text);

} // namespace modem::notify
