/*
 * Provides two in-process test doubles for the bus. MemoryPadBackend records, under a mutex, every
 * event the bus service reports, and returns copies of them. InProcessBusTransport gives each
 * opened device a new client number starting at 1. It encodes each request into a packet, passes
 * it to a real BusService under its own mutex, and copies a successful reply's payload back to the
 * caller. Destroying a device disconnects its client from the service.
 */
#include "InputTestBus.h"

#include <array>

#include "input/BusProtocol.h"

namespace sk::test {
namespace {

// Holds a reference to the transport, so the transport must outlive every device it opens.
class InProcessDevice : public IBusDevice {
  public:
    InProcessDevice(InProcessBusTransport& bus, std::uint32_t client)
        : bus_(bus), client_(client) {}
    ~InProcessDevice() override { bus_.Disconnect(client_); }

    std::uint32_t Request(std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output) override {
        return bus_.Request(client_, code, input, output);
    }

  private:
    InProcessBusTransport& bus_;
    std::uint32_t client_;
};

}  // namespace

// With refusePlugs set, Plug fails and records no event.
bool MemoryPadBackend::Plug(const bus::Pad& pad) {
    if (refusePlugs) {
        return false;
    }
    Add({"plug", pad.client, pad.serial, pad.slot, {}, false});
    return true;
}

void MemoryPadBackend::Unplug(const bus::Pad& pad, bool clientGone) {
    Add({"unplug", pad.client, pad.serial, pad.slot, {}, clientGone});
}

void MemoryPadBackend::Report(const bus::Pad& pad, const XUSB_REPORT& report) {
    Add({"report", pad.client, pad.serial, pad.slot, report, false});
}

// Version events carry serial 0 and slot −1, and the version value itself is not kept.
void MemoryPadBackend::CheckVersion(std::uint32_t client, std::uint32_t) {
    Add({"version", client, 0, -1, {}, false});
}

void MemoryPadBackend::WaitReady(const bus::Pad& pad) {
    Add({"ready", pad.client, pad.serial, pad.slot, {}, false});
}

void MemoryPadBackend::UserIndex(const bus::Pad& pad) {
    Add({"userIndex", pad.client, pad.serial, pad.slot, {}, false});
}

// Every record goes through here under the mutex, so service threads can add events while tests
// read them.
void MemoryPadBackend::Add(PadEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

// Returns a copy taken under the lock, so callers can iterate it while other threads keep adding
// events.
std::vector<PadEvent> MemoryPadBackend::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Filters a snapshot and keeps the recorded order. Moving out of it is possible because the
// snapshot is a temporary copy.
std::vector<PadEvent> MemoryPadBackend::events(const std::string& op) const {
    std::vector<PadEvent> matching;
    for (PadEvent& event : events()) {
        if (event.op == op) {
            matching.push_back(std::move(event));
        }
    }
    return matching;
}

InProcessBusTransport::InProcessBusTransport() : service_(backend) {}

std::vector<std::string> InProcessBusTransport::FindBusInterfaces() {
    return interfaces;
}

// The path is ignored. A non-zero openError is reported and no device is made. Otherwise error
// becomes 0 and the device gets the next client number.
std::unique_ptr<IBusDevice> InProcessBusTransport::Open(const std::string&, std::uint32_t& error) {
    error = openError;
    if (openError != 0) {
        return nullptr;
    }
    return std::make_unique<InProcessDevice>(*this, nextClient_++);
}

std::uint32_t InProcessBusTransport::Request(std::uint32_t client, std::uint32_t code,
                                             std::span<const std::uint8_t> input,
                                             std::span<std::uint8_t> output) {
    // Incremented before the lock is taken, so the count includes intercepted requests.
    ++requestCount;
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t result = 0;
    // The serial is read from input bytes 4–7 when there are at least 8 bytes, and is 0 otherwise.
    // It is used only by intercept.
    const std::uint32_t serial = input.size() >= 8 ? bus::ReadU32(input.data() + 4) : 0;
    // When intercept is set and returns a value, that value is the result, the service is never
    // reached and the output is left untouched. Intercept runs under the lock.
    if (std::optional<std::uint32_t> scripted =
            intercept ? intercept(code, serial) : std::nullopt) {
        result = *scripted;
    } else {
        std::array<std::uint8_t, bus::kMaxRequestPacket> packet{};
        // The output size is written into the packet so the service knows how much reply payload
        // the caller can take.
        const std::size_t length = bus::EncodeRequestPacket(
            code, input, static_cast<std::uint32_t>(output.size()), packet);
        std::array<std::uint8_t, bus::kMaxReplyPacket> reply{};
        const std::size_t replyLength =
            service_.Handle(client, std::span(packet.data(), length), reply);
        // The reply starts with the result. Its payload after the header is copied out only when
        // the result is zero.
        result = bus::ReadU32(reply.data());
        if (result == 0) {
            std::copy(reply.begin() + bus::kReplyHeaderSize, reply.begin() + replyLength,
                      output.begin());
        }
    }
    return result;
}

// Takes the same lock as Request, so a disconnect never interleaves with a request being handled.
void InProcessBusTransport::Disconnect(std::uint32_t client) {
    std::lock_guard<std::mutex> lock(mutex_);
    service_.Disconnect(client);
}

}  // namespace sk::test
