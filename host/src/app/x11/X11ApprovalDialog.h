#pragma once

#include <optional>
#include <string>

namespace sk {

// A small Yes/No dialog on an X display: the caption as its title, the text line by line, the
// buttons "Sí" and "No" with No focused (Return answers No), kept above other windows. Keys:
// Tab or the arrows move the focus, Return or space press it, S or Y answer yes, N or Escape
// answer no; closing the window answers no. Every call opens its own connection, so several
// dialogs can be open at once from different threads.
class X11ApprovalDialog {
  public:
    // An empty name means the display of DISPLAY.
    explicit X11ApprovalDialog(std::string displayName = {});

    // Shows the dialog and waits for the answer; nothing when the display cannot be opened.
    // Answers no when g_running is cleared while it waits, and when the display goes away (the
    // process goes on: Xlib's exit on a lost server is turned off for the whole process).
    std::optional<bool> Ask(const std::string& caption, const std::string& text);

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
