#pragma once

#include <string_view>

namespace sk {

// Severity of a log line. Values outside the named ones print as "?????" on standard error.
enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Writes one line "[<ms since epoch>][<LABEL>] <message>\n" and flushes it: Trace, Debug and
// Info to standard output, everything else to standard error. The message is printed up to
// its own length (it need not be NUL-terminated). Callable from any thread: one mutex keeps
// lines whole. Allocates nothing.
void Log(LogLevel level, std::string_view message);

}  // namespace sk
