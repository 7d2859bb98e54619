// The approval prompt on Linux: the X display first, then the terminal, else no.
#include "app/ApprovalPrompt.h"
#include "app/linux/TerminalApprovalPrompt.h"
#include "app/x11/X11ApprovalDialog.h"

namespace sk {
namespace {

// Tries the X11 dialog first, then the terminal prompt; both members live as long as the presenter
// and serve every call.
class PlatformApprovalPresenter : public IApprovalPresenter {
  public:
    ApprovalOutcome Present(const std::string& device, const std::string& ip,
                            const ApprovalInterrupt& interrupt) override {
        const ApprovalOutcome shown = dialog_.Present(device, ip, interrupt);
        // Only kUnavailable, returned when no display can be opened, falls through; a dialog's no
        // or interrupt is final.
        if (shown != ApprovalOutcome::kUnavailable) {
            return shown;
        }
        return terminal_.Present(device, ip, interrupt);
    }

  private:
    X11ApprovalDialog dialog_;
    TerminalApprovalPrompt terminal_;
};

}  // namespace

std::unique_ptr<IApprovalPresenter> CreatePlatformApprovalPresenter() {
    return std::make_unique<PlatformApprovalPresenter>();
}

// Each call builds a new presenter, so each ApprovalPrompt owns its own dialog and terminal
// prompt.
std::shared_ptr<ApprovalPrompt> CreateApprovalPrompt() {
    return std::make_shared<ApprovalPrompt>(CreatePlatformApprovalPresenter());
}

}  // namespace sk
