#include "app/Modes.h"

namespace sk {

// Not built yet: needs the subsystems this mode drives.
int RunEncodeTest(const std::string&, int) {
    return ModeNotAvailable("encode-test");
}

}  // namespace sk
