#pragma once

#include <optional>
#include <string>

namespace sk {

// Asks on the controlling terminal: prints the caption and the text, then reads one line;
// "s", "si", "sí", "y" or "yes" (any letter case) answer yes, anything else (an empty line
// included) no. Questions from several threads are asked one after another, never mixed.
class TerminalApprovalPrompt {
  public:
    // The terminal device to use; tests give a pseudo-terminal.
    explicit TerminalApprovalPrompt(std::string terminalPath = "/dev/tty");

    // Asks and waits for the answer; nothing when the terminal cannot be opened. Answers no when
    // g_running is cleared or the terminal closes while it waits.
    std::optional<bool> Ask(const std::string& caption, const std::string& text);

  private:
    std::string terminalPath_;
};

}  // namespace sk
