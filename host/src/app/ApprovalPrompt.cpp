/*
 * Keeps a queue of approval questions keyed by player id and shows them one at a time on its own
 * worker thread through the presenter. Ask adds a question, and Answer or Withdraw settle it from
 * elsewhere. TakeLocked is the only way a question leaves, so each callback runs at most once. If
 * the question on screen is taken, the interrupt closes the prompt and the worker moves on.
 */
#include "app/ApprovalPrompt.h"

#include <algorithm>
#include <utility>

#include "log/Log.h"

namespace sk {

std::string ApprovalText(const std::string& device, const std::string& ip) {
    return "Dispositivo: " + device + "\nIP: " + ip + "\n\n¿Permitir acceso remoto?";
}

ApprovalPrompt::ApprovalPrompt(std::unique_ptr<IApprovalPresenter> presenter,
                               std::size_t maxWaiting)
    : presenter_(std::move(presenter)), maxWaiting_(maxWaiting), worker_([this] { Work(); }) {}

ApprovalPrompt::~ApprovalPrompt() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Open questions are dropped without their callbacks ever being called; firing the
        // interrupt closes a prompt on screen so the join below can return.
        questions_.clear();
        order_.clear();
        interrupt_.Fire();
    }
    wake_.notify_all();
    worker_.join();
}

bool ApprovalPrompt::Ask(const std::string& id, const std::string& device, const std::string& ip,
                         AnswerCallback onAnswer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Refused while stopping, when maxWaiting_ questions are already open (a maxWaiting of 0
        // refuses every ask), or when this id already has one.
        if (stopping_ || questions_.size() >= maxWaiting_ || questions_.count(id) > 0) {
            return false;
        }
        // Whatever a player sent is shown to a person: no control characters, bounded length.
        questions_.emplace(id,
                           Question{PrintableText(device), PrintableText(ip), std::move(onAnswer)});
        order_.push_back(id);
    }
    wake_.notify_all();
    return true;
}

bool ApprovalPrompt::Answer(const std::string& id, bool approved) {
    AnswerCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = TakeLocked(id);
    }
    if (!callback) {
        return false;
    }
    // Called outside the lock, so the callback may call back into this prompt without deadlocking
    // on mutex_.
    callback(approved);
    return true;
}

bool ApprovalPrompt::Withdraw(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(TakeLocked(id));
}

std::size_t ApprovalPrompt::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_.size();
}

ApprovalPrompt::AnswerCallback ApprovalPrompt::TakeLocked(const std::string& id) {
    const auto it = questions_.find(id);
    if (it == questions_.end()) {
        return {};
    }
    AnswerCallback callback = std::move(it->second.onAnswer);
    questions_.erase(it);
    // Kept exact, so that the queue never holds more than the open questions.
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    if (showing_ == id) {
        interrupt_.Fire();
    }
    // A question always has a callback; an empty one still counts as taken.
    return callback ? callback : [](bool) {};
}

void ApprovalPrompt::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !order_.empty(); });
        if (stopping_) {
            return;
        }
        const std::string id = order_.front();
        order_.pop_front();
        // at() holds because order_ only lists open questions; device and ip are copied because
        // the entry may be erased while the lock is released.
        const Question& question = questions_.at(id);
        const std::string device = question.device;
        const std::string ip = question.ip;
        showing_ = id;
        // Reset before unlocking, while nothing is shown, so a Fire from TakeLocked after this
        // point is not lost.
        interrupt_.Reset();
        lock.unlock();

        const ApprovalOutcome outcome = presenter_->Present(device, ip, interrupt_);

        lock.lock();
        showing_.clear();
        if (stopping_) {
            return;
        }
        AnswerCallback callback = TakeLocked(id);
        if (!callback) {
            continue;  // answered or withdrawn while on screen
        }
        lock.unlock();
        if (outcome == ApprovalOutcome::kUnavailable) {
            Log(LogLevel::Warn,
                "Aprobación: sin pantalla ni terminal donde preguntar — acceso denegado a " +
                    device);
        }
        // kUnavailable, like a no, counts as a refusal.
        callback(outcome == ApprovalOutcome::kYes);
        lock.lock();
    }
}

}  // namespace sk
