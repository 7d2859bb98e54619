// libFuzzer entry point; SK_FUZZ_TARGET names the fuzz body (see InputFuzzTargets.h).
#include <cstddef>
#include <cstdint>

#include "InputFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sk::test::SK_FUZZ_TARGET(data, size);
    return 0;
}
