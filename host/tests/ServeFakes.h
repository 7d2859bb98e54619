#pragma once

// Fakes behind the serve session's ports: a recording peer link, a recording controller hub,
// scripted approval answers, and a place that records what would go to the signaling server.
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
    }
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid) override {
        recorder_.Add("remote-ice " + id_ + " " + mid + " " + candidate);
    }
    void SendVideo(const uint8_t*, size_t size, uint32_t ts) override {
        recorder_.Add("video " + id_ + " " + std::to_string(size) + " " + std::to_string(ts));
    }
    void SendAudio(const uint8_t*, size_t size, uint32_t ts) override {
        recorder_.Add("audio " + id_ + " " + std::to_string(size) + " " + std::to_string(ts));
    }
    void Close() override { recorder_.Add("close " + id_); }

  private:
    std::string id_;
    Recorder& recorder_;

  public:
    PeerEvents events;  // what the session gave the connection, for tests to fire
};

// An approval prompt whose answers the test gives, per device, whenever it likes.
class ScriptedApprovalPrompt : public ApprovalPrompt {
  public:
    bool Ask(const std::string& device, const std::string& ip) override {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_.push_back(device + " (" + ip + ")");
        changed_.notify_all();
        changed_.wait(lock, [&] { return answers_.count(device) > 0; });
        const bool answer = answers_[device];
        answers_.erase(device);
        return answer;
    }
    void Answer(const std::string& device, bool approve) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[device] = approve;
        changed_.notify_all();
    }
    // Waits until `count` questions have been asked in all.
    bool WaitForQuestions(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return asked_.size() >= count; });
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

  private:
    std::vector<std::string> asked_;
    std::map<std::string, bool> answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Ports that record into `recorder`; links are kept in `links` by client id.
struct FakeSessionWorld {
    Recorder recorder;
    std::mutex linksMutex;
    std::map<std::string, std::shared_ptr<FakeLink>> links;
    bool hubConnected = false;
    bool hubAvailable = true;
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
            auto link = std::make_shared<FakeLink>(id, recorder, std::move(events));
            std::lock_guard<std::mutex> lock(linksMutex);
            links[id] = link;
            return std::shared_ptr<IPeerLink>(link);
        };
        ports.makeInputHandler = [this](std::weak_ptr<PeerInput> weak) {
            const int handler = ++inputHandlersMade;
            return std::function<void(const uint8_t*, size_t)>(
                [this, handler, weak](const uint8_t*, size_t size) {
                    if (const auto input = weak.lock()) {
                        recorder.Add("input seat " + std::to_string(input->seat.load()) +
                                     " handler " + std::to_string(handler) + " size " +
                                     std::to_string(size));
                    }
                });
        };
        ports.requestKeyframe = [this] { recorder.Add("keyframe"); };
        return ports;
    }
};

}  // namespace sk::test
