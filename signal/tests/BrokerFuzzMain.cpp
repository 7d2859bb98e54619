// libFuzzer entry point for the broker's message handling (see BrokerFuzzTarget.h).
#include <cstddef>
#include <cstdint>

#include "BrokerFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sk::test::FuzzBrokerMessages(data, size);
    return 0;
}
