#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/PrintableText.h"

namespace sk {

// Asks the person at the PC whether a player may join. Ask blocks until answered and may be
// called from several threads at once (each pending player has a thread of its own); it
// answers false for anything but an explicit yes, and for every question still open once
// Ctrl+C has cleared g_running.
class ApprovalPrompt {
  public:
    virtual ~ApprovalPrompt() = default;
    virtual bool Ask(const std::string& device, const std::string& ip) = 0;
};

// This platform's prompt: a dialog on the X display when one can be opened, else a question on
// the controlling terminal, else a logged denial.
std::shared_ptr<ApprovalPrompt> CreateApprovalPrompt();

// The prompt's caption and its text for one player ("\n" between lines).
inline constexpr const char* kApprovalCaption = "Skylark — Solicitud de acceso";
std::string ApprovalText(const std::string& device, const std::string& ip);

}  // namespace sk
