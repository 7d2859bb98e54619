/*
 * Keeps one bus client and one virtual controller per seat for the input path. lifecycleMutex_
 * serialises Connect, Plug and UnplugAll. Each seat's own mutex guards its target and client
 * pointer, so a Send from any thread touches only its seat. tableMutex_ guards connected_ and
 * client_ for readers. Plug does nothing until Connect has succeeded, and the destructor unplugs
 * everything.
 */
#include "input/ViGEmHub.h"

#include <chrono>
#include <string>
#include <thread>

#include "log/Log.h"

namespace sk {
namespace {

// Windows assigns the XInput slot shortly after the controller appears.
constexpr int kSlotTries = 20;
// With 20 tries 20 ms apart, Plug waits up to about 400 ms per controller for a nonzero slot.
constexpr auto kSlotPollInterval = std::chrono::milliseconds(20);

}  // namespace

ViGEmHub::ViGEmHub(std::shared_ptr<IBusTransport> transport) : transport_(std::move(transport)) {}

ViGEmHub::~ViGEmHub() {
    UnplugAll();
}

bool ViGEmHub::Connect() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (connected_) {
        return true;
    }
    // An empty transport falls back to the platform's transport.
    VigemClientPtr client = transport_ ? vigem_alloc(transport_) : vigem_alloc();
    if (!client) {
        Log(LogLevel::Error, "ViGEmHub: vigem_alloc failed");
        return false;
    }
    if (vigem_connect(client.get()) != VIGEM_ERROR_NONE) {
        Log(LogLevel::Error, "ViGEmHub: vigem_connect failed (is ViGEmBus installed?)");
        vigem_free(std::move(client));
        return false;
    }
    {
        std::lock_guard<std::mutex> table(tableMutex_);
        client_ = std::move(client);
        connected_ = true;
    }
    Log(LogLevel::Info, "ViGEmHub: connected to ViGEmBus");
    return true;
}

bool ViGEmHub::Plug(int seat) {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    // connected_, client_ and the seat entries change only under lifecycleMutex_, held here.
    if (!connected_ || !ValidSeat(seat)) {
        return false;
    }
    // Seats are filled from 1 upward, so plugging seat 3 also plugs a missing seat 1 or 2; seats
    // already plugged are skipped, so repeating a call adds nothing.
    for (int k = 1; k <= seat; ++k) {
        if (plugged(k)) {
            continue;
        }
        VigemTargetPtr target = vigem_target_x360_alloc();
        if (!target || vigem_target_add(client_.get(), target.get()) != VIGEM_ERROR_NONE) {
            Log(LogLevel::Error,
                "ViGEmHub: vigem_target_add failed for Mando " + std::to_string(k));
            vigem_target_free(std::move(target));
            // A failure stops the loop, and seats plugged earlier in this call stay plugged.
            return false;
        }
        std::uint32_t slot = 0;
        for (int attempt = 0; attempt < kSlotTries; ++attempt) {
            std::this_thread::sleep_for(kSlotPollInterval);
            std::uint32_t answer = 0;
            if (vigem_target_x360_get_user_index(client_.get(), target.get(), &answer) ==
                VIGEM_ERROR_NONE) {
                slot = answer;
                // A slot of 0 keeps the polling going; after the last try the controller is kept
                // anyway and the log shows slot 0.
                if (slot != 0) {
                    break;
                }
            }
        }
        {
            // The target is published under the seat lock only after the slot wait, so Send
            // reaches it only once that wait is over.
            Seat& entry = seats_[k - 1];
            std::lock_guard<std::mutex> lock(entry.mutex);
            entry.client = client_.get();
            entry.target = std::move(target);
        }
        Log(LogLevel::Info, "ViGEmHub: Mando " + std::to_string(k) + " plugged (XInput slot " +
                                std::to_string(slot) + ")");
    }
    return true;
}

void ViGEmHub::Update(int seat, const InputMessage& message) {
    Send(seat, MakeReport(message));
}

void ViGEmHub::Release(int seat) {
    // A zeroed report: no buttons, centred sticks, released triggers.
    Send(seat, XUSB_REPORT{});
}

void ViGEmHub::Send(int seat, const XUSB_REPORT& report) {
    if (!ValidSeat(seat)) {
        return;
    }
    // Only this seat's lock: players on other seats never wait for this request.
    Seat& entry = seats_[seat - 1];
    std::lock_guard<std::mutex> lock(entry.mutex);
    // Seats never plugged, and seats cleared by UnplugAll, drop the report without a request.
    if (entry.target == nullptr) {
        return;
    }
    vigem_target_x360_update(entry.client, entry.target.get(), report);
}

void ViGEmHub::UnplugAll() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    if (!connected_) {
        return;
    }
    // Targets are first moved out under each seat lock and only then removed from the bus, so no
    // seat lock is held during the bus requests.
    std::array<VigemTargetPtr, kSeatCount> targets;
    for (std::size_t i = 0; i < seats_.size(); ++i) {
        // After this no Update can reach the seat's controller; one in progress has finished.
        std::lock_guard<std::mutex> lock(seats_[i].mutex);
        targets[i] = std::move(seats_[i].target);
        seats_[i].client = nullptr;
    }
    VigemClientPtr client;
    {
        // No seat points at the client any more.
        std::lock_guard<std::mutex> table(tableMutex_);
        client = std::move(client_);
        connected_ = false;
    }
    for (VigemTargetPtr& target : targets) {
        if (target) {
            if (client) {
                vigem_target_remove(client.get(), target.get());
            }
            vigem_target_free(std::move(target));
        }
    }
    if (client) {
        vigem_disconnect(client.get());
        vigem_free(std::move(client));
    }
    Log(LogLevel::Info, "ViGEmHub: all virtual controllers unplugged");
}

bool ViGEmHub::connected() const {
    std::lock_guard<std::mutex> table(tableMutex_);
    return connected_;
}

bool ViGEmHub::plugged(int seat) const {
    if (!ValidSeat(seat)) {
        return false;
    }
    const Seat& entry = seats_[seat - 1];
    std::lock_guard<std::mutex> lock(entry.mutex);
    return entry.target != nullptr;
}

}  // namespace sk
