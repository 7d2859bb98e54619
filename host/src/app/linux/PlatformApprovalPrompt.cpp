// The approval prompt on Linux: the X display first, then the terminal, else no.
#include "app/ApprovalPrompt.h"
#include "app/linux/TerminalApprovalPrompt.h"
#include "app/x11/X11ApprovalDialog.h"
#include "log/Log.h"

namespace sk {
namespace {

class PlatformApprovalPrompt : public ApprovalPrompt {
  public:
    bool Ask(const std::string& device, const std::string& ip) override {
        const std::string text = ApprovalText(device, ip);
        if (const auto answer = dialog_.Ask(kApprovalCaption, text)) {
            return *answer;
        }
        if (const auto answer = terminal_.Ask(kApprovalCaption, text)) {
            return *answer;
        }
        Log(LogLevel::Warn,
            "Aprobación: sin pantalla ni terminal donde preguntar — acceso denegado a " + device);
        return false;
    }

  private:
    X11ApprovalDialog dialog_;
    TerminalApprovalPrompt terminal_;
};

}  // namespace

std::shared_ptr<ApprovalPrompt> CreateApprovalPrompt() {
    return std::make_shared<PlatformApprovalPrompt>();
}

}  // namespace sk
