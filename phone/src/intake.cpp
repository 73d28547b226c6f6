#include "intake.hpp"

namespace phone {

void take_messages() {
    // SMS intake starts here.
}

} // namespace phone
