#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sk {

// A text as a QR code for a terminal, encoded by libqrencode (error correction M, a quiet zone
// of kQrQuietModules). Two module rows per line with Unicode half blocks; light modules are
// drawn (the block characters), dark ones left blank, as for a light-on-dark terminal. With
// `colours` each line is wrapped in ANSI white-on-black so that a light terminal shows it the
// same way. Returns no lines when the text cannot be encoded (logged). Pure; any thread.
inline constexpr int kQrQuietModules = 2;
std::vector<std::string> QrTerminalLines(std::string_view text, bool colours);

// Logs the join link as a QR code, one log line per row, coloured when standard output is a
// terminal. Called from the server's I/O thread.
void LogJoinQr(const std::string& joinUrl);

}  // namespace sk
