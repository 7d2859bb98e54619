#include "ConstantTimeEquals.h"

#include <cstddef>

namespace sk {

bool ConstantTimeEquals(std::string_view given, std::string_view secret) {
    // Every byte of `given` is compared (against the secret, cycled), and a length difference
    // only adds to the difference, so no early exit tells where the first mismatch was.
    volatile unsigned char difference = given.size() == secret.size() ? 0 : 1;
    if (secret.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
        difference = difference | static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    }
    return difference == 0;
}

}  // namespace sk
