#pragma once

#include <cstddef>
#include <cstdint>

// Fuzz bodies shared by the libFuzzer programs (clang builds) and the bounded random-input
// test (every build). Each aborts when an invariant breaks.
namespace sk::test {

// Bytes 0-2 give the sequence record (started, last sequence); the rest is one message.
void FuzzDecodeInput(const std::uint8_t* data, std::size_t size);

// A stream of request packets to one bus: each packet is prefixed by one byte whose low five
// bits give its length and whose top bits pick one of three clients (the value 0xE0 and up
// disconnects that client instead).
void FuzzBusRequests(const std::uint8_t* data, std::size_t size);

}  // namespace sk::test
