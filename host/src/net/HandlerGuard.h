#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace sk {

// Keeps the library's handlers of one connection from running into its teardown: a handler
// enters before it touches anything and leaves when done; once Shut, none enters, and WaitIdle
// returns when the last one has left. The library holds each handler's target weakly in a Box
// (its user data), so a handler whose target is gone finds nothing.
//
// Threads: every member may be called from any thread; one mutex guards the count and the
// flag. WaitIdle must not be called from inside a handler of the same guard (InsideHandler).
class HandlerGuard {
  public:
    // False once Shut has been called.
    bool TryEnter();
    void Leave();
    // No handler enters afterwards. False when it was shut already.
    bool Shut();
    void WaitIdle();
    bool IsShut();
    // True while this thread runs inside a handler of any connection: such a thread cannot wait
    // for its own handler to leave.
    static bool InsideHandler();

    // A handler's hold on `Owner` (which has `HandlerGuard& guard()`): empty when the owner is
    // gone or its guard is shut.
    template <typename Owner>
    class Entry {
      public:
        explicit Entry(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {
            if (owner_ && !owner_->guard().TryEnter()) {
                owner_.reset();
            }
            if (owner_) {
                NoteEntered(+1);
            }
        }
        ~Entry() {
            if (owner_) {
                NoteEntered(-1);
                owner_->guard().Leave();
            }
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return owner_ != nullptr; }
        Owner* operator->() const { return owner_.get(); }

      private:
        std::shared_ptr<Owner> owner_;
    };

    // What the library keeps as a handler's user data: the owner, weakly.
    template <typename Owner>
    struct Box {
        std::weak_ptr<Owner> owner;

        static void* New(const std::weak_ptr<Owner>& owner) { return new Box{owner}; }
        static void Free(void* box) { delete static_cast<Box*>(box); }
        static Entry<Owner> Enter(void* box) {
            return Entry<Owner>(static_cast<Box*>(box)->owner.lock());
        }
    };

  private:
    static void NoteEntered(int step);

    int inFlight_ = 0;   // handlers inside now
    bool shut_ = false;  // set once by Shut
    // Guards inFlight_ and shut_.
    std::mutex mutex_;
    std::condition_variable idle_;
};

}  // namespace sk
