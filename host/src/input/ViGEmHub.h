#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "input/BusTransport.h"
#include "input/InputMessage.h"
#include "input/ViGEmClient.h"

namespace sk {

// The serve session's virtual controllers: four seats ("Mando" 1 to 4), each backed by one
// virtual Xbox 360 controller on the bus once plugged. Seats fill in ascending order and stay
// plugged until UnplugAll.
//
// Thread safety: every method may be called from any thread. Update and Release (one call per
// input message, from any peer's thread) never block on a Plug in progress for longer than one
// bus request, and never reach a controller that UnplugAll has removed. Reports to different
// seats never wait on each other.
class ViGEmHub {
  public:
    static constexpr int kSeatCount = 4;

    // Uses the platform's bus (SK_BUS_SOCKET on Linux), resolved at Connect.
    ViGEmHub() = default;
    // Uses `transport` instead (tests, benchmarks).
    explicit ViGEmHub(std::shared_ptr<IBusTransport> transport);
    // Unplugs everything.
    ~ViGEmHub();
    ViGEmHub(const ViGEmHub&) = delete;
    ViGEmHub& operator=(const ViGEmHub&) = delete;

    // Connects to the bus unless connected. False (after an ERROR line) when there is no bus.
    bool Connect();
    // Makes sure seats 1 to `seat` all have a controller, plugging the missing ones in
    // ascending order. Blocks up to 400 ms per newly plugged seat (waiting for its slot).
    bool Plug(int seat);
    // Sends the message's state to the seat's controller, if the seat has one.
    void Update(int seat, const InputMessage& message);
    // Sends a neutral state (nothing pressed, triggers 0, sticks centred); stays plugged.
    void Release(int seat);
    // Removes every controller and disconnects; logs only when it was connected.
    void UnplugAll();

    bool connected() const;
    // Whether the seat (1 to 4) has a controller; waits for a report to that seat in progress.
    bool plugged(int seat) const;

  private:
    // One seat's controller and the client it was plugged on.
    struct Seat {
        // Held across each report to this seat's controller, so that UnplugAll can take the
        // controller away only between reports (a late report never reaches a freed slot) while
        // reports to other seats go on; never held together with another mutex.
        mutable std::mutex mutex;
        // Guarded by mutex; written only while lifecycleMutex_ is held too. `client` is
        // client_.get() while the seat has a target, null otherwise.
        VIGEM_CLIENT* client = nullptr;
        VigemTargetPtr target;
    };

    void Send(int seat, const XUSB_REPORT& report);
    static bool ValidSeat(int seat) { return seat >= 1 && seat <= kSeatCount; }

    std::shared_ptr<IBusTransport> transport_;

    // Serialises Connect, Plug and UnplugAll, the calls that change the client or fill or empty
    // seats; a slow Plug holds only this one. Always taken before a seat's mutex or tableMutex_.
    std::mutex lifecycleMutex_;

    bool connected_ = false;
    VigemClientPtr client_;
    // Guards connected_ and client_ (written only while lifecycleMutex_ is held too); never held
    // across a bus request. client_ outlives every seat's pointer to it: UnplugAll empties the
    // seats before it takes the client away.
    mutable std::mutex tableMutex_;

    std::array<Seat, kSeatCount> seats_;
};

}  // namespace sk
