/*
 * Answers request packets on the bus. Handle parses a packet and bounds its output size, then
 * Dispatch routes it by code to one On* handler. Each handler parses its record, finds the
 * caller's own pad through FindOwnPad where a serial is named, and then tells the backend. The
 * reply carries the error number, and output bytes only on success. pads_ (keyed by serial) and
 * slotTaken_ are the shared state. Remove is the one place a pad leaves both: an explicit unplug,
 * Disconnect and UnplugAll all go through it, so the slot is freed and the backend told every
 * time.
 */
#include "bus/BusService.h"

#include <string>

#include "log/Log.h"

namespace sk::bus {

std::size_t BusService::Handle(std::uint32_t client, std::span<const std::uint8_t> packet,
                               std::span<std::uint8_t, kMaxReplyPacket> reply) {
    // Stays invalid-parameter when the packet does not parse or asks for too large an output, and
    // then no handler runs.
    std::uint32_t error = kErrorInvalidParameter;
    std::size_t outputSize = 0;
    if (const std::optional<RequestPacket> request = ParseRequestPacket(packet)) {
        if (request->outputSize <= kMaxOutputRecord) {
            outputSize = request->outputSize;
            // The handler writes its output record straight into the reply, just after the header.
            error = Dispatch(client, *request, reply.subspan(kReplyHeaderSize, outputSize));
        }
    }
    WriteU32(reply.data(), error);
    // A failed request gets the header alone, e.g. a not-found unplug replies with
    // kReplyHeaderSize bytes, whatever output size it asked for.
    return kReplyHeaderSize + (error == kErrorSuccess ? outputSize : 0);
}

std::uint32_t BusService::Dispatch(std::uint32_t client, const RequestPacket& request,
                                   std::span<std::uint8_t> output) {
    const std::span<const std::uint8_t> record(request.input.data(), request.inputSize);
    // Only the user-index request has an output record.
    const bool outputFits =
        output.size() == (request.code == kGetUserIndex ? kGetUserIndexSize : 0);
    switch (request.code) {
        case kCheckVersion:
            return outputFits ? OnCheckVersion(client, record) : kErrorInvalidParameter;
        case kPluginTarget:
            return outputFits ? OnPlugin(client, record) : kErrorInvalidParameter;
        case kUnplugTarget:
            return outputFits ? OnUnplug(client, record) : kErrorInvalidParameter;
        case kWaitDeviceReady:
            return outputFits ? OnWaitReady(client, record) : kErrorInvalidParameter;
        case kSubmitReport:
            return outputFits ? OnReport(client, record) : kErrorInvalidParameter;
        case kGetUserIndex:
            return outputFits ? OnUserIndex(client, record, output) : kErrorInvalidParameter;
        default:
            return kErrorInvalidFunction;
    }
}

std::uint32_t BusService::OnCheckVersion(std::uint32_t client,
                                         std::span<const std::uint8_t> record) {
    const std::optional<std::uint32_t> version = ReadCheckVersion(record);
    if (!version) {
        return kErrorInvalidParameter;
    }
    // A version other than kBusVersion is refused before the backend hears of it, so only matching
    // versions are recorded.
    if (*version != kBusVersion) {
        return kErrorNotSupported;
    }
    backend_.CheckVersion(client, *version);
    return kErrorSuccess;
}

std::uint32_t BusService::OnPlugin(std::uint32_t client, std::span<const std::uint8_t> record) {
    const std::optional<PluginRecord> plugin = ReadPlugin(record);
    // Serial 0 is refused, so every pad in pads_ has a non-zero serial.
    if (!plugin || plugin->serial == 0) {
        return kErrorInvalidParameter;
    }
    if (plugin->targetType != kTargetTypeXbox360) {
        return kErrorNotSupported;
    }
    if (pads_.contains(plugin->serial)) {
        return kErrorAlreadyExists;
    }
    // The order of the checks decides the error: wrong type, then a duplicate serial (even another
    // client's), then the kMaxPads limit.
    if (pads_.size() >= kMaxPads) {
        return kErrorNoResources;
    }
    Pad pad{client, plugin->serial, plugin->targetType, plugin->vendorId, plugin->productId, -1};
    // A pad is still plugged when all four slots are taken: the fifth controller gets slot -1.
    pad.slot = TakeFreeSlot();
    if (!backend_.Plug(pad)) {
        // A slot taken for a refused plug is given back, so the next plug can have it.
        if (pad.slot >= 0) {
            slotTaken_[pad.slot] = false;
        }
        return kErrorNoResources;
    }
    // Inserted only after the backend accepted it, so pads_ holds only controllers that exist.
    pads_.emplace(pad.serial, pad);
    Log(LogLevel::Info, "skylark-bus: controller " + std::to_string(pad.serial) +
                            " plugged (slot " + std::to_string(pad.slot) + ", client " +
                            std::to_string(client) + ")");
    return kErrorSuccess;
}

std::uint32_t BusService::OnUnplug(std::uint32_t client, std::span<const std::uint8_t> record) {
    const std::optional<std::uint32_t> serial = ReadSerialRecord(record);
    if (!serial) {
        return kErrorInvalidParameter;
    }
    Pad* pad = nullptr;
    if (const std::uint32_t error = FindOwnPad(client, *serial, pad); error != kErrorSuccess) {
        return error;
    }
    // Looked up again because Remove needs an iterator. clientGone is false because the client
    // asked for this.
    Remove(pads_.find(*serial), false);
    return kErrorSuccess;
}

std::uint32_t BusService::OnWaitReady(std::uint32_t client, std::span<const std::uint8_t> record) {
    const std::optional<std::uint32_t> serial = ReadSerialRecord(record);
    if (!serial) {
        return kErrorInvalidParameter;
    }
    Pad* pad = nullptr;
    if (const std::uint32_t error = FindOwnPad(client, *serial, pad); error != kErrorSuccess) {
        return error;
    }
    // Controllers are complete when their plug request returns.
    backend_.WaitReady(*pad);
    return kErrorSuccess;
}

std::uint32_t BusService::OnReport(std::uint32_t client, std::span<const std::uint8_t> record) {
    const std::optional<ReportRecord> report = ReadReport(record);
    if (!report) {
        return kErrorInvalidParameter;
    }
    Pad* pad = nullptr;
    if (const std::uint32_t error = FindOwnPad(client, report->serial, pad);
        error != kErrorSuccess) {
        return error;
    }
    backend_.Report(*pad, report->report);
    return kErrorSuccess;
}

std::uint32_t BusService::OnUserIndex(std::uint32_t client, std::span<const std::uint8_t> record,
                                      std::span<std::uint8_t> output) {
    const auto request = ReadUserIndex(record);
    if (!request) {
        return kErrorInvalidParameter;
    }
    Pad* pad = nullptr;
    if (const std::uint32_t error = FindOwnPad(client, request->first, pad);
        error != kErrorSuccess) {
        return error;
    }
    // The backend hears of the request before the slot check, so a request for a slotless pad is
    // still recorded.
    backend_.UserIndex(*pad);
    if (pad->slot < 0) {
        return kErrorNoUserIndex;
    }
    // Three 32-bit fields: the record size, the serial and the slot. Dispatch made `output`
    // exactly kGetUserIndexSize bytes.
    WriteU32(output.data(), kGetUserIndexSize);
    WriteU32(output.data() + 4, pad->serial);
    WriteU32(output.data() + 8, static_cast<std::uint32_t>(pad->slot));
    return kErrorSuccess;
}

std::uint32_t BusService::FindOwnPad(std::uint32_t client, std::uint32_t serial, Pad*& pad) {
    const auto it = pads_.find(serial);
    if (it == pads_.end()) {
        return kErrorNotFound;
    }
    // Another client's serial gives access-denied, not not-found, so the two cases can be told
    // apart.
    if (it->second.client != client) {
        return kErrorAccessDenied;
    }
    pad = &it->second;
    return kErrorSuccess;
}

void BusService::Remove(std::map<std::uint32_t, Pad>::iterator it, bool clientGone) {
    // Copied before the erase, which would otherwise leave `it->second` dangling for the backend
    // call.
    const Pad pad = it->second;
    pads_.erase(it);
    if (pad.slot >= 0) {
        slotTaken_[pad.slot] = false;
    }
    backend_.Unplug(pad, clientGone);
    Log(LogLevel::Info, "skylark-bus: controller " + std::to_string(pad.serial) + " unplugged");
}

void BusService::Disconnect(std::uint32_t client) {
    for (auto it = pads_.begin(); it != pads_.end();) {
        // The next iterator is taken first because Remove erases `it`.
        auto next = std::next(it);
        if (it->second.client == client) {
            Remove(it, true);
        }
        it = next;
    }
}

void BusService::UnplugAll() {
    while (!pads_.empty()) {
        // Each Remove erases the first entry, so the loop ends when the map is empty.
        Remove(pads_.begin(), true);
    }
}

int BusService::TakeFreeSlot() {
    // Lowest free slot first: with slots 0 and 1 taken and 0 then unplugged, the next plug gets 0.
    for (int slot = 0; slot < kPlayerSlots; ++slot) {
        if (!slotTaken_[slot]) {
            slotTaken_[slot] = true;
            return slot;
        }
    }
    return -1;
}

}  // namespace sk::bus
