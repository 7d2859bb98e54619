// The approval prompt's texts and the terminal prompt, driven through a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "app/ApprovalPrompt.h"
#include "app/Running.h"
#include "app/linux/TerminalApprovalPrompt.h"

namespace {

using namespace std::chrono_literals;

TEST(ApprovalTextTest, CaptionAndTextAreTheHostsQuestion) {
    EXPECT_STREQ(sk::kApprovalCaption, "Skylark — Solicitud de acceso");
    EXPECT_EQ(sk::ApprovalText("Pixel 7", "192.168.1.20"),
              "Dispositivo: Pixel 7\nIP: 192.168.1.20\n\n¿Permitir acceso remoto?");
}

// A pseudo-terminal standing in for the person at the console.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            path_ = ptsname(master_);
            // Keep one end of the terminal open so that the prompt's close does not hang it up.
            keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        }
    }
    ~PseudoTerminal() {
        if (keeper_ >= 0)
            close(keeper_);
        if (master_ >= 0)
            close(master_);
    }
    const std::string& path() const { return path_; }

    // Reads what the prompt wrote until `text` appears (true) or the timeout passes.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            ReadSome(20);
        }
        return true;
    }
    void ReadSome(int milliseconds) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, milliseconds) > 0) {
            char buffer[512];
            const ssize_t n = read(master_, buffer, sizeof(buffer));
            if (n > 0)
                screen_.append(buffer, n);
        }
    }
    void Type(const std::string& text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
    }
    // What the prompt showed, from now on.
    std::string TakeScreen() { return std::exchange(screen_, {}); }

  private:
    int master_ = -1;
    int keeper_ = -1;
    std::string path_;
    std::string screen_;
};

std::future<std::optional<bool>> AskAsync(sk::TerminalApprovalPrompt& prompt, std::string device) {
    return std::async(std::launch::async, [&prompt, device] {
        return prompt.Ask(sk::kApprovalCaption, sk::ApprovalText(device, "10.0.0.7"));
    });
}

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
        ASSERT_TRUE(tty.WaitFor("¿Permitir acceso remoto? [s/N] "));
        const std::string screen = tty.TakeScreen();
        EXPECT_NE(screen.find("Skylark — Solicitud de acceso"), std::string::npos);
        EXPECT_NE(screen.find("Dispositivo: Pixel 7"), std::string::npos);
        tty.Type(typed);
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << typed;
        EXPECT_EQ(answer.get(), std::optional<bool>(approved)) << typed;
        EXPECT_TRUE(tty.WaitFor(approved ? "acceso concedido" : "acceso denegado"));
        tty.TakeScreen();
    }
}

TEST(TerminalApprovalPromptTest, SeveralPlayersAreAskedOneAfterAnother) {
    PseudoTerminal tty;
    sk::TerminalApprovalPrompt prompt(tty.path());
    auto first = AskAsync(prompt, "Player One");
    ASSERT_TRUE(tty.WaitFor("[s/N] "));
    auto second = AskAsync(prompt, "Player Two");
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
    auto& yes = oneFirst ? first : second;
    auto& no = oneFirst ? second : first;
    EXPECT_EQ(yes.get(), std::optional<bool>(true));
    EXPECT_EQ(no.get(), std::optional<bool>(false));
}

TEST(TerminalApprovalPromptTest, MissingTerminalAndShutdown) {
    sk::TerminalApprovalPrompt missing("/nonexistent/tty");
    EXPECT_EQ(missing.Ask(sk::kApprovalCaption, "x"), std::nullopt);

    PseudoTerminal tty;
    sk::TerminalApprovalPrompt prompt(tty.path());
    auto answer = AskAsync(prompt, "Late Player");
    ASSERT_TRUE(tty.WaitFor("[s/N] "));
    sk::g_running = false;  // Ctrl+C while the question is open
    const auto status = answer.wait_for(5s);
    sk::g_running = true;
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(answer.get(), std::optional<bool>(false));
}

}  // namespace
