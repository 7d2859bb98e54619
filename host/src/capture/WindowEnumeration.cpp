/*
 * Every query walks the window system's top-level windows front to back and filters each one
 * through EligibleWindowTitle. Title search folds A-Z to lower case on both sides and returns the
 * first match. Game detection adds a size floor and a process-name exclusion, then keeps the
 * largest area. The forms without a WindowSystem open one for the call and return empty or zero
 * when there is no desktop.
 */
#include "capture/WindowEnumeration.h"

#include "capture/ExcludedProcessNames.h"
#include "capture/TextEncoding.h"

namespace sk {
namespace {

// Smallest window a game is taken to be, frame included.
constexpr int64_t kMinGameWidth = 320;
constexpr int64_t kMinGameHeight = 240;

}  // namespace

std::optional<std::string> EligibleWindowTitle(WindowSystem& windows, WindowHandle window) {
    // A window that fails any of these three tests is dropped before its title is read.
    if (!windows.IsVisible(window) || windows.IsMinimized(window) || windows.IsToolWindow(window)) {
        return std::nullopt;
    }
    std::string title = windows.Title(window);
    if (title.empty()) {
        return std::nullopt;
    }
    return title;
}

std::vector<std::string> ListVisibleWindowTitles(WindowSystem& windows) {
    std::vector<std::string> titles;
    for (const WindowHandle window : windows.TopLevelWindows()) {
        if (auto title = EligibleWindowTitle(windows, window)) {
            titles.push_back(std::move(*title));
        }
    }
    return titles;
}

std::vector<std::string> ListVisibleWindowTitles() {
    const auto windows = OpenWindowSystem();
    return windows ? ListVisibleWindowTitles(*windows) : std::vector<std::string>{};
}

std::optional<FoundWindow> FindWindowByTitle(WindowSystem& windows, const std::string& fragment) {
    const std::string wanted = FoldAsciiCase(fragment);
    // An empty fragment would be found in every title, so it matches nothing rather than the
    // frontmost window.
    if (wanted.empty()) {
        return std::nullopt;
    }
    for (const WindowHandle window : windows.TopLevelWindows()) {
        auto title = EligibleWindowTitle(windows, window);
        // Substring match on folded text: the fragment "Quake" matches the title "QUAKE II -
        // Server", and the title goes back as written.
        if (title && FoldAsciiCase(*title).find(wanted) != std::string::npos) {
            return FoundWindow{window, std::move(*title)};
        }
    }
    return std::nullopt;
}

uint32_t FindProcessIdByWindowTitle(WindowSystem& windows, const std::string& fragment) {
    const auto found = FindWindowByTitle(windows, fragment);
    // 0 means both "no matching window" and "a window that gives no process id".
    return found ? windows.ProcessId(found->handle) : 0;
}

uint32_t FindProcessIdByWindowTitle(const std::string& fragment) {
    // An empty fragment returns 0 without opening a connection to the desktop.
    if (fragment.empty()) {
        return 0;
    }
    const auto windows = OpenWindowSystem();
    return windows ? FindProcessIdByWindowTitle(*windows, fragment) : 0;
}

std::string GetWindowProcessImageName(WindowSystem& windows, WindowHandle window) {
    const uint32_t processId = windows.ProcessId(window);
    if (processId == 0) {
        return {};
    }
    const std::string path = windows.ProcessImagePath(processId);
    // Both separators are accepted, so "/usr/bin/Foo" gives "foo" and "C:\Games\Game.EXE" gives
    // "game.exe".
    const size_t separator = path.find_last_of("/\\");
    return FoldAsciiCase(separator == std::string::npos ? path : path.substr(separator + 1));
}

bool IsExcludedProcessName(const std::string& name) {
    // An unreadable name counts as excluded, so a window whose program cannot be found is never
    // chosen as the game.
    return name.empty() || ExcludedProcessNames().count(name) > 0;
}

std::string DetectGameWindowTitle(WindowSystem& windows) {
    std::string chosenTitle;
    int64_t chosenArea = 0;
    for (const WindowHandle window : windows.TopLevelWindows()) {
        std::optional<std::string> title = EligibleWindowTitle(windows, window);
        if (!title) {
            continue;
        }
        const std::optional<WindowRect> rect = windows.Rect(window);
        if (!rect) {
            continue;
        }
        // The size comes from the frame rectangle in 64-bit arithmetic. A rectangle with right
        // below left gives a negative width and fails the size floor.
        const int64_t width = rect->right - rect->left;
        const int64_t height = rect->bottom - rect->top;
        if (width < kMinGameWidth || height < kMinGameHeight) {
            continue;
        }
        // Only windows that passed the size test get their process path read.
        if (IsExcludedProcessName(GetWindowProcessImageName(windows, window))) {
            continue;
        }
        const int64_t area = width * height;
        // Only a strictly larger area wins, so the frontmost of equal windows stays chosen.
        if (area > chosenArea) {
            chosenArea = area;
            chosenTitle = std::move(*title);
        }
    }
    return chosenTitle;
}

std::string DetectGameWindowTitle() {
    const auto windows = OpenWindowSystem();
    return windows ? DetectGameWindowTitle(*windows) : std::string{};
}

}  // namespace sk
