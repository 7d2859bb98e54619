#pragma once

#include <optional>
#include <string>

#include "app/ApprovalPrompt.h"

namespace sk {

// Asks on the controlling terminal: prints the caption and the text, then reads one line;
// "s", "si", "sí", "y" or "yes" (any letter case) answer yes, anything else (an empty line
// included) no. Questions from several threads are asked one after another, never mixed.
class TerminalApprovalPrompt : public IApprovalPresenter {
  public:
    // The terminal device to use; tests give a pseudo-terminal.
    explicit TerminalApprovalPrompt(std::string terminalPath = "/dev/tty");

    // Asks and waits for the answer: kUnavailable when the terminal cannot be opened, kNo when
    // g_running is cleared or the terminal closes while it waits, kInterrupted at once when
    // `interrupt` fires.
    ApprovalOutcome Ask(const std::string& caption, const std::string& text,
                        const ApprovalInterrupt* interrupt = nullptr);

    ApprovalOutcome Present(const std::string& device, const std::string& ip,
                            const ApprovalInterrupt& interrupt) override;

  private:
    std::string terminalPath_;
};

}  // namespace sk
