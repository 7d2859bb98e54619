#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/ApprovalInterrupt.h"
#include "log/PrintableText.h"

namespace sk {

// What became of one question put to the person at the PC.
enum class ApprovalOutcome {
    kYes,
    kNo,
    kInterrupted,  // answered or withdrawn elsewhere, or the program is stopping
    kUnavailable,  // there is no way to ask here (no display, no terminal)
};

// One way of asking the person at the PC (a dialog, the terminal). Present blocks until the
// person answers or `interrupt` fires; it must return at once (kInterrupted) when it does.
// Called from one thread at a time: the prompt's worker.
class IApprovalPresenter {
  public:
    virtual ~IApprovalPresenter() = default;
    virtual ApprovalOutcome Present(const std::string& device, const std::string& ip,
                                    const ApprovalInterrupt& interrupt) = 0;
};

// The queue of players waiting for the person at the PC. Questions are put one at a time, in
// the order asked, by one worker thread, so that however many players knock only one prompt is
// on screen and the number of threads stays fixed. A question can be settled from outside:
// Withdraw (the player left) drops it without an answer, Answer (another prompt, such as the
// host page) gives the answer; either closes the prompt showing it at once, and the first
// answer wins. Anything but an explicit yes is a no, and so is a question that cannot be put.
//
// Threads: every member may be called from any thread. Answer callbacks run on the worker
// thread, or on the thread that called Answer, never under the prompt's lock.
class ApprovalPrompt {
  public:
    using AnswerCallback = std::function<void(bool approved)>;

    // More players waiting than this are refused without asking: a flood of join requests
    // must not pile up (the signaling server admits fewer per session anyway).
    static constexpr std::size_t kMaxWaiting = 16;

    explicit ApprovalPrompt(std::unique_ptr<IApprovalPresenter> presenter,
                            std::size_t maxWaiting = kMaxWaiting);
    // Withdraws every open question (their callbacks are not called) and ends the worker.
    ~ApprovalPrompt();
    ApprovalPrompt(const ApprovalPrompt&) = delete;
    ApprovalPrompt& operator=(const ApprovalPrompt&) = delete;

    // Queues a question under the caller's id (the player's client id). `onAnswer` is called
    // once with the answer, unless the question is withdrawn first. False, and the callback is
    // dropped, when the queue is full or the id already has an open question.
    bool Ask(const std::string& id, const std::string& device, const std::string& ip,
             AnswerCallback onAnswer);
    // Settles an open question with this answer; false when it is no longer open.
    bool Answer(const std::string& id, bool approved);
    // Drops an open question without answering it; false when it is no longer open.
    bool Withdraw(const std::string& id);
    // Questions open (waiting or on screen).
    std::size_t open() const;

  private:
    struct Question {
        std::string device;
        std::string ip;
        AnswerCallback onAnswer;
    };

    void Work();
    // Removes an open question; empty when it is not open. Caller holds mutex_.
    AnswerCallback TakeLocked(const std::string& id);

    const std::unique_ptr<IApprovalPresenter> presenter_;
    const std::size_t maxWaiting_;
    ApprovalInterrupt interrupt_;  // fired to close the prompt on screen

    std::map<std::string, Question> questions_;
    std::deque<std::string> order_;  // ids in the order asked; withdrawn ones are skipped
    std::string showing_;            // id of the question on screen, empty when none
    bool stopping_ = false;
    // Guards questions_, order_, showing_ and stopping_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;

    std::thread worker_;
};

// This platform's prompt: a dialog on the X display when one can be opened, else a question on
// the controlling terminal, else a logged denial.
std::shared_ptr<ApprovalPrompt> CreateApprovalPrompt();
std::unique_ptr<IApprovalPresenter> CreatePlatformApprovalPresenter();

// The prompt's caption and its text for one player ("\n" between lines).
inline constexpr const char* kApprovalCaption = "Skylark — Solicitud de acceso";
std::string ApprovalText(const std::string& device, const std::string& ip);

}  // namespace sk
