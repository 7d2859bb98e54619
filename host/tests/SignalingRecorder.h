/*
 * Records signaling callbacks as text lines so a test can compare a whole call sequence with one
 * equality check. Callbacks() builds a callback set whose lambdas append through Add, and calls()
 * returns a snapshot of the list; both take the same mutex.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "net/SignalingClient.h"

namespace sk::test {

// Callbacks that write every call as one line "name(arg,arg,...)". Thread-safe.
class SignalingRecorder {
  public:
    // Every callback; with `withoutPeerCallbacks` the ones for "sdp" and "ice" stay empty.
    SignalingClient::Callbacks Callbacks(bool withoutPeerCallbacks = false) {
        SignalingClient::Callbacks c;
        // Each lambda captures this, so the recorder must outlive every copy of the returned
        // callbacks.
        c.onHostCreated = [this](const std::string& token, const std::string& path) {
            Add("onHostCreated(" + token + "," + path + ")");
        };
        // Device is written before ip and then id, the order the test expectations use, which
        // differs from the argument order.
        c.onClientPending = [this](const ClientInfo& info, const std::string& id) {
            Add("onClientPending(" + info.device + "," + info.ip + "," + id + ")");
        };
        c.onSetWindow = [this](const std::string& title) { Add("onSetWindow(" + title + ")"); };
        c.onKick = [this](const std::string& id) { Add("onKick(" + id + ")"); };
        c.onClientAssigned = [this](const std::string& id, int slot) {
            Add("onClientAssigned(" + id + "," + std::to_string(slot) + ")");
        };
        c.onClientLeft = [this](const std::string& id) { Add("onClientLeft(" + id + ")"); };
        // Approval is written as yes or no so expectations read plainly.
        c.onClientAnswer = [this](const std::string& id, bool approved) {
            Add("onClientAnswer(" + id + "," + (approved ? "yes" : "no") + ")");
        };
        if (!withoutPeerCallbacks) {
            c.onClientDescription = [this](const std::string& id, const std::string& sdp,
                                           const std::string& type) {
                Add("onClientDescription(" + id + "," + sdp + "," + type + ")");
            };
            c.onClientCandidate = [this](const std::string& id, const std::string& candidate,
                                         const std::string& mid) {
                Add("onClientCandidate(" + id + "," + candidate + "," + mid + ")");
            };
        }
        return c;
    }

    // Returns a copy taken under the lock, so a test can inspect it while callbacks may still run
    // on other threads.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void Add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::vector<std::string> calls_;
    // Guards calls_.
    std::mutex mutex_;
};

}  // namespace sk::test
