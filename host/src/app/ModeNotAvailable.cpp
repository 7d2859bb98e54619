#include <string>

#include "app/Modes.h"
#include "log/Log.h"

namespace sk {

// Reports a mode missing from the build and returns exit code 1, the set-up failure.
int ModeNotAvailable(const char* mode) {
    Log(LogLevel::Error, std::string("Skylark host: ") + mode + " mode is not available in this build");
    return 1;
}

}  // namespace sk
