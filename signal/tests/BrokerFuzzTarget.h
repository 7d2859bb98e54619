#pragma once

#include <cstddef>
#include <cstdint>

// The broker's message handling under arbitrary input, shared by the libFuzzer program (clang
// builds) and the bounded random-input test (every build). Aborts when an invariant breaks.
namespace sk::test {

// A script of connection events. Each record starts with one byte: its top two bits pick the
// event (open a connection, close one, a message, a message in a template), the low six bits
// a connection (and for opening, whether it is this PC). A message's next byte is its length,
// then its text. Templates replace "$T", "$C" and "$K" with the newest session token, client
// id and host key that the broker handed out, so that deep states are reached.
void FuzzBrokerMessages(const std::uint8_t* data, std::size_t size);

}  // namespace sk::test
