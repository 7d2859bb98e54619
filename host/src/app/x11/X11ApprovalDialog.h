#pragma once

#include <string>

#include "app/ApprovalPrompt.h"

namespace sk {

// A small Yes/No dialog on an X display: the caption as its title, the text line by line, the
// buttons "Sí" and "No" with No focused (Return answers No), kept above other windows. Keys:
// Tab or the arrows move the focus, Return or space press it, S or Y answer yes, N or Escape
// answer no; closing the window answers no. Every call opens its own connection and closes it
// with the dialog. The dialog raises itself when covered, but at most once a second, so that
// with another window that wants the top too it never turns into a loop keeping X busy.
//
// Threads: Ask may be called from any thread; the approval prompt calls it from its worker
// only, so that one dialog at a time is on screen.
class X11ApprovalDialog : public IApprovalPresenter {
  public:
    // An empty name means the display of DISPLAY.
    explicit X11ApprovalDialog(std::string displayName = {});

    // Shows the dialog and waits for the answer: kUnavailable when the display cannot be
    // opened; kNo when g_running is cleared while it waits, and when the display goes away (the
    // process goes on: Xlib's exit on a lost server is turned off for the whole process);
    // kInterrupted, with the dialog gone, as soon as `interrupt` fires.
    ApprovalOutcome Ask(const std::string& caption, const std::string& text,
                        const ApprovalInterrupt* interrupt = nullptr);

    ApprovalOutcome Present(const std::string& device, const std::string& ip,
                            const ApprovalInterrupt& interrupt) override;

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Where the buttons lie in a dialog of the given size.
    static Rect YesButton(int width, int height);
    static Rect NoButton(int width, int height);

  private:
    std::string displayName_;
};

}  // namespace sk
