// The approval prompt's texts and the terminal prompt, driven through a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ServeFakes.h"
#include "app/ApprovalPrompt.h"
#include "app/Running.h"
#include "app/linux/TerminalApprovalPrompt.h"

namespace {

using namespace std::chrono_literals;

// Pins the exact caption and the device/IP layout that every prompt shows. The terminal tests
// below search for pieces of these same strings, so a change here must be matched there.
TEST(ApprovalTextTest, CaptionAndTextAreTheHostsQuestion) {
    EXPECT_STREQ(sk::kApprovalCaption, "Skylark — Solicitud de acceso");
    EXPECT_EQ(sk::ApprovalText("Pixel 7", "192.168.1.20"),
              "Dispositivo: Pixel 7\nIP: 192.168.1.20\n\n¿Permitir acceso remoto?");
}

// A pseudo-terminal standing in for the person at the console.
class PseudoTerminal {
  public:
    // posix_openpt gives the master side, which the test reads and writes. grantpt and unlockpt
    // must both succeed before ptsname can name the slave path. If any step fails, path_ stays
    // empty and keeper_ stays -1.
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            path_ = ptsname(master_);
            // Keep one end of the terminal open so that the prompt's close does not hang it up.
            keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        }
    }
    // Each descriptor is closed only if it was opened, so a half-built terminal releases just what
    // it got.
    ~PseudoTerminal() {
        if (keeper_ >= 0)
            close(keeper_);
        if (master_ >= 0)
            close(master_);
    }
    const std::string& path() const { return path_; }

    // Reads what the prompt wrote until `text` appears (true) or the timeout passes.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        // Text already in screen_ from an earlier read counts at once, without touching the
        // terminal. Otherwise the loop reads in 20 ms slices, so the deadline is rechecked between
        // reads.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Searches the whole accumulated screen, so text split across two reads is still found.
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            ReadSome(20);
        }
        return true;
    }
    void ReadSome(int milliseconds) {
        // Waits up to `milliseconds` for output and then reads at most 512 bytes. A timeout, an
        // error or an empty read leaves screen_ unchanged.
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, milliseconds) > 0) {
            char buffer[512];
            const ssize_t n = read(master_, buffer, sizeof(buffer));
            if (n > 0)
                screen_.append(buffer, n);
        }
    }
    void Type(const std::string& text) {
        // ASSERT_EQ inside a void helper only returns from Type. The failure is recorded, but the
        // calling test keeps running.
        ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
    }
    // What the prompt showed, from now on.
    std::string TakeScreen() { return std::exchange(screen_, {}); }

  private:
    int master_ = -1;
    // Slave-side descriptor held for the object's whole lifetime.
    int keeper_ = -1;
    std::string path_;
    // Everything read from the master since the last TakeScreen.
    std::string screen_;
};

std::future<sk::ApprovalOutcome> AskAsync(sk::TerminalApprovalPrompt& prompt, std::string device,
                                          const sk::ApprovalInterrupt* interrupt = nullptr) {
    return std::async(std::launch::async, [&prompt, device, interrupt] {
        return prompt.Ask(sk::kApprovalCaption, sk::ApprovalText(device, "10.0.0.7"), interrupt);
    });
}

// Maps a table row's boolean to the enum Ask returns. kUnavailable and kInterrupted never come
// from here.
sk::ApprovalOutcome Outcome(bool approved) {
    return approved ? sk::ApprovalOutcome::kYes : sk::ApprovalOutcome::kNo;
}

// Every typed line goes to a fresh Ask on the same prompt, so the prompt must be reusable after
// each answer. In the table, "s", "Sí", a padded "YES" and "y" ended by a carriage return approve.
// An empty line, "n", other words and "si no" all count as no.
TEST(TerminalApprovalPromptTest, OnlyAnExplicitYesApproves) {
    PseudoTerminal tty;
    ASSERT_FALSE(tty.path().empty());
    sk::TerminalApprovalPrompt prompt(tty.path());
    const std::pair<std::string, bool> answers[] = {
        {"s\n", true}, {"Sí\n", true}, {" YES \n", true}, {"y\r", true},
        {"\n", false}, {"n\n", false}, {"sure\n", false}, {"si no\n", false},
    };
    for (const auto& [typed, approved] : answers) {
        auto answer = AskAsync(prompt, "Pixel 7");
        // Typing only after the full question and its "[s/N] " marker appear means the answer
        // arrives while Ask is waiting for it.
        ASSERT_TRUE(tty.WaitFor("¿Permitir acceso remoto? [s/N] "));
        const std::string screen = tty.TakeScreen();
        EXPECT_NE(screen.find("Skylark — Solicitud de acceso"), std::string::npos);
        EXPECT_NE(screen.find("Dispositivo: Pixel 7"), std::string::npos);
        tty.Type(typed);
        // The typed text is streamed into the failure message, so a failing row can be identified.
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << typed;
        EXPECT_EQ(answer.get(), Outcome(approved)) << typed;
        // After the outcome, the prompt writes a verdict line. TakeScreen then clears it, so the
        // next row's WaitFor cannot match stale text.
        EXPECT_TRUE(tty.WaitFor(approved ? "acceso concedido" : "acceso denegado"));
        tty.TakeScreen();
    }
}

// Two Asks race on one terminal. The test does not assume which thread wins the screen, only that
// one question shows at a time and the other follows the first answer.
TEST(TerminalApprovalPromptTest, SeveralPlayersAreAskedOneAfterAnother) {
    PseudoTerminal tty;
    sk::TerminalApprovalPrompt prompt(tty.path());
    auto first = AskAsync(prompt, "Player One");
    ASSERT_TRUE(tty.WaitFor("[s/N] "));
    auto second = AskAsync(prompt, "Player Two");
    // Gives the second Ask 300 ms to print in case it shares the terminal too early; the expected
    // result is that its name never appears.
    tty.ReadSome(300);
    std::string screen = tty.TakeScreen();
    // Only one question is on screen; the other waits for its turn.
    const bool oneFirst = screen.find("Player One") != std::string::npos;
    EXPECT_NE(oneFirst, screen.find("Player Two") != std::string::npos) << screen;
    tty.Type("s\n");
    ASSERT_TRUE(tty.WaitFor("[s/N] "));
    screen = tty.TakeScreen();
    EXPECT_NE(screen.find(oneFirst ? "Player Two" : "Player One"), std::string::npos) << screen;
    tty.Type("n\n");
    // The first typed answer ("s") belongs to whichever question was on screen first; the second
    // ("n") belongs to the other.
    auto& yes = oneFirst ? first : second;
    auto& no = oneFirst ? second : first;
    EXPECT_EQ(yes.get(), sk::ApprovalOutcome::kYes);
    EXPECT_EQ(no.get(), sk::ApprovalOutcome::kNo);
}

// An unopenable path yields kUnavailable without waiting for input, so Ask is called directly
// here.
TEST(TerminalApprovalPromptTest, MissingTerminalAndShutdown) {
    sk::TerminalApprovalPrompt missing("/nonexistent/tty");
    EXPECT_EQ(missing.Ask(sk::kApprovalCaption, "x"), sk::ApprovalOutcome::kUnavailable);

    PseudoTerminal tty;
    sk::TerminalApprovalPrompt prompt(tty.path());
    auto answer = AskAsync(prompt, "Late Player");
    ASSERT_TRUE(tty.WaitFor("[s/N] "));
    // g_running is process-wide. Clearing it makes the open question end as kNo. It is restored
    // before any assertion can return early, so later tests still see true.
    sk::g_running = false;  // Ctrl+C while the question is open
    const auto status = answer.wait_for(5s);
    sk::g_running = true;
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(answer.get(), sk::ApprovalOutcome::kNo);
}

// Firing the interrupt ends the open Ask with kInterrupted rather than kNo. The terminal is then
// told the question was withdrawn ("retirada").
TEST(TerminalApprovalPromptTest, AQuestionSettledElsewhereLeavesTheTerminalAtOnce) {
    PseudoTerminal tty;
    sk::TerminalApprovalPrompt prompt(tty.path());
    sk::ApprovalInterrupt interrupt;
    auto answer = AskAsync(prompt, "Leaving Player", &interrupt);
    ASSERT_TRUE(tty.WaitFor("[s/N] "));
    interrupt.Fire();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), sk::ApprovalOutcome::kInterrupted);
    EXPECT_TRUE(tty.WaitFor("retirada"));
}

// What an answer callback received, waited on by tests.
class Delivered {
  public:
    // The callback captures `this`, so the Delivered object must outlive every prompt that may
    // still call it. A second call for the same id overwrites the stored answer.
    sk::ApprovalPrompt::AnswerCallback Callback(const std::string& id) {
        return [this, id](bool approved) {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_[id] = approved;
            changed_.notify_all();
        };
    }
    // nullopt means no callback ran for `id`. The queue tests read that as withdrawn or never
    // answered.
    std::optional<bool> Get(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = answers_.find(id);
        return it == answers_.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    bool WaitFor(const std::string& id) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers answers stored before the wait began. The call returns false
        // if nothing arrives within 5 s.
        return changed_.wait_for(lock, 5s, [&] { return answers_.count(id) > 0; });
    }

  private:
    std::map<std::string, bool> answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Each row builds a fresh ScriptedApproval and acts on question "q" either through a.person or
// through a.prompt. When onScreen is false, "front" is asked first, so "q" waits behind it.
// Whatever settles "q" first decides the callback, and every later Answer or Withdraw returns
// false.
TEST(ApprovalQueueTest, TheFirstAnswerWinsWhereverItComesFrom) {
    using sk::test::ScriptedApproval;
    struct Case {
        const char* what;
        bool onScreen;  // the question is on screen when `act` runs (else it waits behind another)
        std::function<void(ScriptedApproval&)> act;
        std::optional<bool> delivered;  // nothing: withdrawn, no answer at all
        // True when acting on "q" must take it off the screen, which shows up as one interrupted
        // question.
        bool takenOffScreen;
    };
    const Case cases[] = {
        {"the person says yes", true, [](auto& a) { a.person->Answer("Phone", true); }, true,
         false},
        {"the person says no", true, [](auto& a) { a.person->Answer("Phone", false); }, false,
         false},
        {"answered elsewhere while on screen", true, [](auto& a) { a.prompt->Answer("q", true); },
         true, true},
        {"answered elsewhere while waiting", false, [](auto& a) { a.prompt->Answer("q", false); },
         false, false},
        {"withdrawn while on screen", true, [](auto& a) { a.prompt->Withdraw("q"); }, std::nullopt,
         true},
        {"withdrawn while waiting", false, [](auto& a) { a.prompt->Withdraw("q"); }, std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        Delivered delivered;  // outlives the prompt that calls it
        ScriptedApproval approval;
        if (!c.onScreen) {
            ASSERT_TRUE(
                approval.prompt->Ask("front", "Front", "10.0.0.1", delivered.Callback("front")));
        }
        ASSERT_TRUE(approval.prompt->Ask("q", "Phone", "10.0.0.2", delivered.Callback("q")));
        // Waits until one question has reached the person: "q" itself when onScreen, otherwise
        // "front".
        ASSERT_TRUE(approval.person->WaitForQuestions(1)) << c.what;
        c.act(approval);
        if (c.takenOffScreen) {
            ASSERT_TRUE(approval.person->WaitForInterrupted(1)) << c.what;
        }
        // "q" is already settled, so answering "front" must not bring "q" onto the screen;
        // phoneShown checks that below.
        if (!c.onScreen) {
            approval.person->Answer("Front", false);
            ASSERT_TRUE(delivered.WaitFor("front")) << c.what;
        }
        ASSERT_TRUE(approval.Settle()) << c.what;
        EXPECT_EQ(delivered.Get("q"), c.delivered) << c.what;
        // Settled once and for all: later answers from either side change nothing.
        EXPECT_FALSE(approval.prompt->Answer("q", !c.delivered.value_or(false))) << c.what;
        EXPECT_FALSE(approval.prompt->Withdraw("q")) << c.what;
        EXPECT_EQ(delivered.Get("q"), c.delivered) << c.what;
        const auto asked = approval.person->asked();
        const bool phoneShown =
            std::find(asked.begin(), asked.end(), "Phone (10.0.0.2)") != asked.end();
        EXPECT_EQ(phoneShown, c.onScreen) << c.what;
        // Both questions are settled, so none may remain open.
        EXPECT_EQ(approval.prompt->open(), 0u) << c.what;
    }
}

// Built with 3, the queue accepts three questions and refuses a fourth. It also refuses an id that
// is still open, and a withdrawal frees a slot.
TEST(ApprovalQueueTest, TheQueueIsBoundedAndOneQuestionPerPlayer) {
    Delivered delivered;
    sk::test::ScriptedApproval approval(3);
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_TRUE(approval.prompt->Ask(id, id, "10.0.0.1", delivered.Callback(id))) << id;
    }
    ASSERT_TRUE(approval.person->WaitForQuestions(1));  // "a" is on screen
    EXPECT_FALSE(approval.prompt->Ask("d", "d", "10.0.0.1", delivered.Callback("d")));  // full
    EXPECT_TRUE(approval.prompt->Withdraw("b"));
    // "a" is still open on screen, so the same player asking again is refused even though a slot
    // is free.
    EXPECT_FALSE(approval.prompt->Ask("a", "a", "10.0.0.1", delivered.Callback("a")));  // again
    EXPECT_TRUE(approval.prompt->Ask("d", "d", "10.0.0.1", delivered.Callback("d")));
    // "a", "c" and "d" are open; withdrawing "d" below leaves two.
    EXPECT_EQ(approval.prompt->open(), 3u);
    EXPECT_TRUE(approval.prompt->Withdraw("d"));

    // Players knocking and leaving without end while the person does not answer: nothing
    // accumulates, and the one on screen stays there.
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "knock-" + std::to_string(i);
        ASSERT_TRUE(approval.prompt->Ask(id, "Knock", "10.0.0.9", delivered.Callback(id))) << i;
        ASSERT_TRUE(approval.prompt->Withdraw(id)) << i;
    }
    EXPECT_EQ(approval.prompt->open(), 2u);
    // The knocks waited behind "a" and were never shown, so withdrawing them interrupts nothing.
    // "a" stays the only question ever asked.
    EXPECT_TRUE(approval.person->interrupted().empty());
    EXPECT_EQ(approval.person->asked(), std::vector<std::string>{"a (10.0.0.1)"});
}

TEST(ApprovalQueueTest, EndingThePromptClosesTheDialogAndAnswersNobody) {
    Delivered delivered;
    auto approval = std::make_unique<sk::test::ScriptedApproval>();
    ASSERT_TRUE(approval->prompt->Ask("a", "A", "10.0.0.1", delivered.Callback("a")));
    ASSERT_TRUE(approval->prompt->Ask("b", "B", "10.0.0.2", delivered.Callback("b")));
    ASSERT_TRUE(approval->person->WaitForQuestions(1));
    // Neither the question on screen nor the one waiting behind it receives a callback.
    approval.reset();  // returns only once the worker has ended
    EXPECT_EQ(delivered.Get("a"), std::nullopt);
    EXPECT_EQ(delivered.Get("b"), std::nullopt);
}

}  // namespace
