// Taking received SMS off the modem into the message store (service mode).
#pragma once

#include <glib.h>

namespace phone {

// How often a pass runs again while SMS the store could not take (a full
// disk, say) wait on the modem: no new SMS may come to start one.
inline constexpr guint RETRY_SECONDS = 30;

// Watches for new SMS and for the modem becoming enabled (when the SIM's
// messages can first be listed) and takes whatever is waiting now; while SMS
// the store could not take wait on the modem, a pass runs every
// `retry_seconds`.
void take_messages(guint retry_seconds = RETRY_SECONDS);

// Runs one intake pass and announces what it took. Passes never overlap: a
// call while one runs asks for exactly one more pass after it.
void take();

} // namespace phone
