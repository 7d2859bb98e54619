#include "input/linux/BusSocketPath.h"

#include <unistd.h>
#include <cstdlib>

namespace sk {

std::string BusSocketPath() {
    if (const char* path = std::getenv(kBusSocketVariable); path != nullptr && *path != '\0') {
        return path;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/skylark-bus.sock";
    }
    return "/tmp/skylark-bus-" + std::to_string(getuid()) + ".sock";
}

}  // namespace sk
