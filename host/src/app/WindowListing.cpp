#include <cstdio>

#include "app/Modes.h"
#include "capture/WindowEnumeration.h"

namespace sk {

// Plain output for a person choosing a title fragment, not log lines.
int RunListWindows() {
    std::printf("Ventanas visibles (copia un trozo del titulo a juego.txt):\n");
    const std::vector<std::string> titles = ListVisibleWindowTitles();
    for (const std::string& title : titles) {
        std::printf("  - %s\n", title.c_str());
    }
    std::printf("(%zu ventanas visibles)\n", titles.size());
    return 0;
}

}  // namespace sk
