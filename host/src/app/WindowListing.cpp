#include "app/Modes.h"

namespace sk {

// Not built yet: needs the subsystems this mode drives.
int RunListWindows() {
    return ModeNotAvailable("list-windows");
}

}  // namespace sk
