/*
 * Keeps ConnectionCounts in step with one connection's life: the constructor adds it to the open
 * total and, when asked, to its address; the destructor takes both back; a move hands that duty
 * over, and AttributeTo counts a proxied connection later.
 */
#include "ConnectionCounter.h"

#include <utility>

namespace sk {

ConnectionCounter::ConnectionCounter(ConnectionCounts& counts, std::size_t maxPerAddress,
                                     std::string address, bool perAddress)
    : counts_(&counts),
      maxPerAddress_(maxPerAddress),
      address_(std::move(address)),
      counted_(perAddress) {
    ++counts_->open;
    if (counted_) {
        ++counts_->perAddress[address_];
    }
}

ConnectionCounter::~ConnectionCounter() {
    if (counts_ == nullptr) {
        return;
    }
    --counts_->open;
    // An address whose count falls to zero is erased, so the map holds only addresses with open
    // connections.
    if (counted_ && --counts_->perAddress[address_] == 0) {
        counts_->perAddress.erase(address_);
    }
}

ConnectionCounter::ConnectionCounter(ConnectionCounter&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)),
      maxPerAddress_(other.maxPerAddress_),
      address_(std::move(other.address_)),
      counted_(other.counted_) {}

bool ConnectionCounter::AttributeTo(const std::string& address) {
    if (counted_) {
        return true;
    }
    std::size_t& count = counts_->perAddress[address];
    // operator[] has just inserted 0 for a new address; with a limit of 0 that entry is erased
    // again, so a refusal leaves nothing behind.
    if (count >= maxPerAddress_) {
        if (count == 0) {
            counts_->perAddress.erase(address);
        }
        return false;
    }
    ++count;
    address_ = address;
    counted_ = true;
    return true;
}

}  // namespace sk
