/*
 * Encodes a join URL as a QR code with libqrencode. It renders the code as text lines of
 * half-block characters, two module rows per line, inside a light quiet-zone margin. LogJoinQr
 * logs those lines, with ANSI colours only when standard output is a terminal. An empty result
 * means encoding failed, and then nothing is logged.
 */
#include "QrTerminal.h"

#include <memory>

#include <qrencode.h>
#include <unistd.h>

#include "log/Log.h"

namespace sk {
namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// Half blocks by (top light, bottom light).
constexpr const char* kBoth = "\xE2\x96\x88";    // █
constexpr const char* kTop = "\xE2\x96\x80";     // ▀
constexpr const char* kBottom = "\xE2\x96\x84";  // ▄
constexpr const char* kColoursOn = "\x1b[97;40m";
constexpr const char* kColoursOff = "\x1b[0m";

}  // namespace

std::vector<std::string> QrTerminalLines(std::string_view text, bool colours) {
    const std::string owned(text);  // libqrencode wants a terminated string
    // Version 0 lets libqrencode choose the smallest symbol that fits, at error correction level
    // M. A null result is reported as the link not fitting.
    QrPtr code(QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M));
    if (!code) {
        Log(LogLevel::Warn, "Signal: the join link does not fit in a QR code");
        return {};
    }
    const int width = code->width;
    // A 25-module symbol with a quiet zone of 4 would be 33 modules on a side.
    const int full = width + 2 * kQrQuietModules;
    // Light outside the symbol (the quiet zone); bit 0 of each module byte is "dark".
    const auto light = [&](int row, int column) {
        const int r = row - kQrQuietModules;
        const int c = column - kQrQuietModules;
        if (r < 0 || c < 0 || r >= width || c >= width) {
            return true;
        }
        return (code->data[r * width + c] & 1) == 0;
    };
    std::vector<std::string> lines;
    // Two module rows share a text line: both light print █, top only ▀, bottom only ▄, and
    // neither prints a space. With an odd `full`, the row below the last counts as dark, so 33
    // rows make 17 lines.
    for (int row = 0; row < full; row += 2) {
        // Light modules are drawn as glyphs, so bright white on black makes them show light
        // whatever the terminal's own colours.
        std::string line = colours ? kColoursOn : "";
        for (int column = 0; column < full; ++column) {
            const bool top = light(row, column);
            const bool bottom = row + 1 < full ? light(row + 1, column) : false;
            line += top && bottom ? kBoth : top ? kTop : bottom ? kBottom : " ";
        }
        if (colours) {
            line += kColoursOff;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void LogJoinQr(const std::string& joinUrl) {
    // isatty returns 1 only for a terminal, so piped or redirected output gets plain lines without
    // escape codes.
    const std::vector<std::string> lines = QrTerminalLines(joinUrl, isatty(STDOUT_FILENO) == 1);
    if (lines.empty()) {
        return;
    }
    Log(LogLevel::Info, "Signal:   the join link as a QR code, for a phone's camera:");
    for (const std::string& line : lines) {
        Log(LogLevel::Info, "  " + line);
    }
}

}  // namespace sk
