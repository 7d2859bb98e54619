#include "app/Modes.h"

namespace sk {

// Not built yet: needs the subsystems this mode drives.
int RunLocal() {
    return ModeNotAvailable("local capture-and-encode");
}

}  // namespace sk
