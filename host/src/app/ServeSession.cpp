#include "app/Modes.h"

namespace sk {

// Not built yet: needs the subsystems this mode drives.
int RunServe(const std::string&, bool, const std::string&, bool) {
    return ModeNotAvailable("serve");
}

}  // namespace sk
