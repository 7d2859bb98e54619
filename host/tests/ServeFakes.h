#pragma once

// Fakes behind the serve session's ports: a recording peer link, a recording controller hub,
// scripted approval answers, and a place that records what would go to the signaling server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/Admission.h"
#include "app/ApprovalPrompt.h"
#include "app/Peer.h"

namespace sk::test {

// Everything thread-safe: the code under test calls from its own threads.
class Recorder {
  public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    bool WaitFor(const std::string& event,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e == event)
                    return true;
            }
            return false;
        });
    }

  private:
    std::vector<std::string> events_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

class FakeLink : public IPeerLink {
  public:
    FakeLink(std::string id, Recorder& recorder, PeerEvents events)
        : id_(std::move(id)), recorder_(recorder), events(std::move(events)) {}
    void SetRemoteDescription(const std::string& sdp, const std::string& type) override {
        recorder_.Add("remote-sdp " + id_ + " " + type + " " + sdp);
        if (!descriptionUsable && events.onUnusableDescription) {
            events.onUnusableDescription();  // as a connection that refuses the text
        }
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        recorder_.Add("remote-ice " + id_ + " " + mid + " " + candidate);
    }
    void SendVideo(const uint8_t*, size_t size, uint32_t ts) override {
        recorder_.Add("video " + id_ + " " + std::to_string(size) + " " + std::to_string(ts));
    }
    void SendCodedVideo(VideoCodec codec, const uint8_t*, size_t size, uint32_t ts) override {
        recorder_.Add(std::string(codec == VideoCodec::VP8 ? "vp8 " : "video ") + id_ + " " +
                      std::to_string(size) + " " + std::to_string(ts));
    }
    void SendAudio(const uint8_t*, size_t size, uint32_t ts) override {
        recorder_.Add("audio " + id_ + " " + std::to_string(size) + " " + std::to_string(ts));
    }
    void SetPacingRate(uint32_t kbps) override {
        recorder_.Add("pacing " + id_ + " " + std::to_string(kbps));
    }
    void Close() override { recorder_.Add("close " + id_); }

  private:
    std::string id_;
    Recorder& recorder_;

  public:
    PeerEvents events;  // what the session gave the connection, for tests to fire
    std::atomic<bool> descriptionUsable{true};
};

// A person at the PC whose answers the test gives, per device, whenever it likes. Records what
// it was shown and which questions were taken off screen before they were answered.
class ScriptedPresenter : public IApprovalPresenter {
  public:
    ApprovalOutcome Present(const std::string& device, const std::string& ip,
                            const ApprovalInterrupt& interrupt) override {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_.push_back(device + " (" + ip + ")");
        changed_.notify_all();
        if (!available) {
            return ApprovalOutcome::kUnavailable;
        }
        // The interrupt has no hook into this condition variable: look at it now and then.
        while (answers_.count(device) == 0) {
            if (interrupt.fired()) {
                interrupted_.push_back(device);
                changed_.notify_all();
                return ApprovalOutcome::kInterrupted;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        const bool answer = answers_[device];
        answers_.erase(device);
        return answer ? ApprovalOutcome::kYes : ApprovalOutcome::kNo;
    }
    void Answer(const std::string& device, bool approve) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[device] = approve;
        changed_.notify_all();
    }
    // Waits until `count` questions have been shown in all.
    bool WaitForQuestions(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return asked_.size() >= count; });
    }
    // Waits until `count` questions have been taken off screen unanswered.
    bool WaitForInterrupted(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return interrupted_.size() >= count; });
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    std::vector<std::string> interrupted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return interrupted_;
    }

    // False: there is no way to ask (no display, no terminal).
    std::atomic<bool> available{true};

  private:
    std::vector<std::string> asked_;
    std::vector<std::string> interrupted_;
    std::map<std::string, bool> answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// An approval prompt over a scripted person.
struct ScriptedApproval {
    ScriptedApproval(std::size_t maxWaiting = ApprovalPrompt::kMaxWaiting) {
        auto owned = std::make_unique<ScriptedPresenter>();
        person = owned.get();
        prompt = std::make_shared<ApprovalPrompt>(std::move(owned), maxWaiting);
    }
    // Returns once every answer given so far has been delivered: the worker takes questions one
    // at a time, so when a new one is on screen the earlier ones are done.
    bool Settle() {
        const std::size_t shown = person->asked().size();
        if (!prompt->Ask("settle-barrier", "barrier", "-", [](bool) {})) {
            return false;
        }
        const bool reached = person->WaitForQuestions(shown + 1);
        prompt->Withdraw("settle-barrier");
        return reached;
    }

    ScriptedPresenter* person = nullptr;  // owned by the prompt
    std::shared_ptr<ApprovalPrompt> prompt;
};

// Ports that record into `recorder`; links are kept in `links` by client id.
struct FakeSessionWorld {
    Recorder recorder;
    std::mutex linksMutex;
    std::map<std::string, std::shared_ptr<FakeLink>> links;
    bool hubConnected = false;
    bool hubAvailable = true;
    bool linksStart = true;  // false: createLink fails as a connection that cannot start
    int inputHandlersMade = 0;

    std::shared_ptr<FakeLink> Link(const std::string& id) {
        std::lock_guard<std::mutex> lock(linksMutex);
        return links.count(id) ? links[id] : nullptr;
    }

    Admission::Ports Ports() {
        Admission::Ports ports;
        ports.sendGrant = [this](const std::string& id) { recorder.Add("grant " + id); };
        ports.sendDeny = [this](const std::string& id) { recorder.Add("deny " + id); };
        ports.sendDescription = [this](const std::string& sdp, const std::string& type,
                                       const std::string& id) {
            recorder.Add("send-sdp " + id + " " + type + " " + sdp);
        };
        ports.sendCandidate = [this](const std::string& c, const std::string& mid,
                                     const std::string& id) {
            recorder.Add("send-ice " + id + " " + mid + " " + c);
        };
        ports.hubConnected = [this] { return hubConnected; };
        ports.hubConnect = [this] {
            recorder.Add("hub-connect");
            hubConnected = hubAvailable;
            return hubConnected;
        };
        ports.hubPlug = [this](int seat) {
            recorder.Add("hub-plug " + std::to_string(seat));
            return hubConnected;
        };
        ports.hubRelease = [this](int seat) {
            recorder.Add("hub-release " + std::to_string(seat));
        };
        ports.createLink = [this](const std::string& id, PeerEvents events) {
            recorder.Add("create " + id);
            if (!linksStart) {
                return std::shared_ptr<IPeerLink>();
            }
            auto link = std::make_shared<FakeLink>(id, recorder, std::move(events));
            std::lock_guard<std::mutex> lock(linksMutex);
            links[id] = link;
            return std::shared_ptr<IPeerLink>(link);
        };
        ports.makeInputHandler = [this](std::weak_ptr<PeerInput> weak) {
            const int handler = ++inputHandlersMade;
            return std::function<void(const uint8_t*, size_t)>([this, handler, weak](const uint8_t*,
                                                                                     size_t size) {
                if (const auto input = weak.lock()) {
                    recorder.Add("input seat " + std::to_string(input->seat.load()) + " handler " +
                                 std::to_string(handler) + " size " + std::to_string(size));
                }
            });
        };
        ports.requestKeyframe = [this] { recorder.Add("keyframe"); };
        return ports;
    }
};

}  // namespace sk::test
