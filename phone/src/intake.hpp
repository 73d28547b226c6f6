// Taking received SMS off the modem into the message store (service mode).
#pragma once

namespace phone {

// Watches for new SMS and takes whatever is waiting now.
void take_messages();

} // namespace phone
