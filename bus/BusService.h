#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "bus/PadBackend.h"
#include "input/BusProtocol.h"

namespace sk::bus {

// The bus's answers to request packets, with the error numbers a ViGEmBus driver gives: serials
// are unique on the bus, each controller belongs to the client that plugged it, player slots
// 0 to 3 go to controllers in plug order (the lowest free one). Not thread-safe: the bus runs it
// on one thread.
class BusService {
  public:
    // More controllers than anyone plays with, few enough that a runaway client cannot exhaust
    // the machine's input devices.
    static constexpr std::size_t kMaxPads = 16;
    static constexpr int kPlayerSlots = 4;

    explicit BusService(IPadBackend& backend) : backend_(backend) {}

    // Answers one request packet of `client`: writes the reply packet into `reply` and returns
    // its length.
    std::size_t Handle(std::uint32_t client, std::span<const std::uint8_t> packet,
                       std::span<std::uint8_t, kMaxReplyPacket> reply);

    // Unplugs every controller of a client that has gone away.
    void Disconnect(std::uint32_t client);

    // Unplugs everything (the bus is stopping).
    void UnplugAll();

    std::size_t padCount() const { return pads_.size(); }

  private:
    std::uint32_t Dispatch(std::uint32_t client, const RequestPacket& request,
                           std::span<std::uint8_t> output);
    std::uint32_t OnCheckVersion(std::uint32_t client, std::span<const std::uint8_t> record);
    std::uint32_t OnPlugin(std::uint32_t client, std::span<const std::uint8_t> record);
    std::uint32_t OnUnplug(std::uint32_t client, std::span<const std::uint8_t> record);
    std::uint32_t OnWaitReady(std::uint32_t client, std::span<const std::uint8_t> record);
    std::uint32_t OnReport(std::uint32_t client, std::span<const std::uint8_t> record);
    std::uint32_t OnUserIndex(std::uint32_t client, std::span<const std::uint8_t> record,
                              std::span<std::uint8_t> output);
    // The client's own pad with that serial, or the error number why not.
    std::uint32_t FindOwnPad(std::uint32_t client, std::uint32_t serial, Pad*& pad);
    void Remove(std::map<std::uint32_t, Pad>::iterator it, bool clientGone);
    int TakeFreeSlot();

    IPadBackend& backend_;
    std::map<std::uint32_t, Pad> pads_;  // by serial
    std::array<bool, kPlayerSlots> slotTaken_{};
};

}  // namespace sk::bus
