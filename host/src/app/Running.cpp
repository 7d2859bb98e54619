#include "app/Running.h"

namespace sk {

std::atomic<bool> g_running{true};

}  // namespace sk
