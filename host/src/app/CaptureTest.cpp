#include "app/Modes.h"

namespace sk {

// Not built yet: needs the subsystems this mode drives.
int RunCaptureTest(const std::string&) {
    return ModeNotAvailable("capture-test");
}

}  // namespace sk
