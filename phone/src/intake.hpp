// Taking received SMS off the modem into the message store (service mode).
#pragma once

namespace phone {

// Watches for new SMS and takes whatever is waiting now.
void take_messages();

// Runs one intake pass and announces what it took. Passes never overlap: a
// call while one runs asks for exactly one more pass after it.
void take();

} // namespace phone
