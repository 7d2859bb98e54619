#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/BusService.h"
#include "input/BusTransport.h"

namespace sk::test {

// One thing the bus did, as the in-memory backend saw it.
struct PadEvent {
    std::string op;  // "plug", "unplug", "report", "userIndex", "ready", "version"
    std::uint32_t client = 0;
    std::uint32_t serial = 0;
    int slot = -1;
    XUSB_REPORT report;
    bool clientGone = false;
};

// Keeps what the bus service does in memory. Thread-safe reads for the tests.
class MemoryPadBackend : public bus::IPadBackend {
  public:
    bool Plug(const bus::Pad& pad) override;
    void Unplug(const bus::Pad& pad, bool clientGone) override;
    void Report(const bus::Pad& pad, const XUSB_REPORT& report) override;
    void CheckVersion(std::uint32_t client, std::uint32_t version) override;
    void WaitReady(const bus::Pad& pad) override;
    void UserIndex(const bus::Pad& pad) override;

    std::vector<PadEvent> events() const;
    std::vector<PadEvent> events(const std::string& op) const;
    bool refusePlugs = false;

  private:
    void Add(PadEvent event);

    std::vector<PadEvent> events_;
    // Guards events_.
    mutable std::mutex mutex_;
};

// An in-process bus: the real bus service behind the transport seam, without a socket. Each
// opened device is one client of the bus. `intercept` may answer a request instead of the bus
// (scripted failures); it sees every request first. Thread-safe.
class InProcessBusTransport : public IBusTransport {
  public:
    using Intercept =
        std::function<std::optional<std::uint32_t>(std::uint32_t code, std::uint32_t serial)>;

    InProcessBusTransport();

    std::vector<std::string> FindBusInterfaces() override;
    std::unique_ptr<IBusDevice> Open(const std::string& path, std::uint32_t& error) override;

    // Answers one request as the bus would (the devices call it).
    std::uint32_t Request(std::uint32_t client, std::uint32_t code,
                          std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    void Disconnect(std::uint32_t client);

    MemoryPadBackend backend;
    std::vector<std::string> interfaces{"in-process-bus"};
    std::uint32_t openError = 0;  // non-zero: Open fails with it
    Intercept intercept;
    std::atomic<std::uint64_t> requestCount{0};

  private:
    bus::BusService service_;
    std::atomic<std::uint32_t> nextClient_{1};
    // Guards service_ and intercept calls.
    std::mutex mutex_;
};

}  // namespace sk::test
