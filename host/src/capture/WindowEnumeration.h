#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/WindowSystem.h"

namespace sk {

// The desktop questions of the host: which windows a user can pick, which process is behind a
// title, which window is probably the game. Every walk goes front to back, so that the
// frontmost window wins every tie. Nothing is cached and nothing is logged: a window or process
// that cannot be queried simply does not count. The forms without a WindowSystem open the
// desktop of $DISPLAY for the call (no desktop: empty results).
// Thread safety: callable from any thread; each call uses its own connection.

// The title of a window a user could pick (visible, not minimised, not a tool window,
// titled); nothing otherwise.
std::optional<std::string> EligibleWindowTitle(WindowSystem& windows, WindowHandle window);

// Titles of all eligible windows, front to back: no exclusions, no size limit, duplicates kept.
std::vector<std::string> ListVisibleWindowTitles(WindowSystem& windows);
std::vector<std::string> ListVisibleWindowTitles();

// The frontmost eligible window whose title contains `fragment`, both folded A-Z to a-z.
struct FoundWindow {
    WindowHandle handle = 0;
    std::string title;  // as written
};
std::optional<FoundWindow> FindWindowByTitle(WindowSystem& windows, const std::string& fragment);

// Process id of the frontmost eligible window whose title contains `fragment`; 0 when none or
// when the fragment is empty.
uint32_t FindProcessIdByWindowTitle(WindowSystem& windows, const std::string& fragment);
uint32_t FindProcessIdByWindowTitle(const std::string& fragment);

// File name of the window's executable, A-Z folded to lower case; empty on any failure.
std::string GetWindowProcessImageName(WindowSystem& windows, WindowHandle window);

// True for programs that are never the game (the host itself, shells, terminals, desktop,
// browsers, chat, music and launcher clients, editors, screen recorders) and for an empty name.
bool IsExcludedProcessName(const std::string& name);

// Title of the largest eligible window of at least 320x240 (frame included) whose program is
// not excluded; among equal areas the frontmost. Empty when there is none.
std::string DetectGameWindowTitle(WindowSystem& windows);
std::string DetectGameWindowTitle();

}  // namespace sk
