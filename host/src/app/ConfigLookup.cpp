/*
 * Finds the window-title setting for serve mode and the places where configuration files are
 * looked for. ResolveWindowTitle checks the argument, then SK_WINDOW, then each juego.txt
 * candidate from FindConfigFile in order. It takes the first usable line from the first existing
 * file that has one. TrimConfigText cleans both the variable and each file line.
 */
#include "app/ConfigLookup.h"

#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "log/Log.h"

namespace sk {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\n";
// The executable's directory and five of its ancestors.
constexpr int kExecutableDirectoriesSearched = 6;

// First non-empty, non-comment line of a juego.txt, or empty when there is none or the file
// cannot be opened.
std::string FirstUsableLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        return {};
    }
    std::string line;
    while (std::getline(in, line)) {
        std::string trimmed = TrimConfigText(line);
        // A line that starts with # after trimming is a comment, so "  # note" is skipped.
        if (!trimmed.empty() && trimmed.front() != '#') {
            return trimmed;
        }
    }
    return {};
}

}  // namespace

std::string TrimConfigText(std::string_view text) {
    if (text.size() >= kByteOrderMark.size() &&
        text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        text.remove_prefix(kByteOrderMark.size());
    }
    // All-blank text has no non-blank character and is returned as empty. Example: a byte-order
    // mark, two blanks, "Game" and a CR give "Game".
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

std::filesystem::path ExecutableDirectory() {
    char buffer[PATH_MAX];
    // readlink does not add a terminating NUL, so the returned length is what bounds the string
    // built below.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A result that fills the whole buffer may have been cut short: treat it as too long.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
        return {};
    }
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length))).parent_path();
}

std::vector<std::filesystem::path> FindConfigFile(std::string_view name,
                                                  const std::filesystem::path& workingDir,
                                                  const std::filesystem::path& executableDir) {
    std::vector<std::filesystem::path> candidates;
    // The working directory always comes first, even when it is also the executable's directory,
    // so the same file can be listed twice.
    candidates.push_back(workingDir / name);
    std::filesystem::path dir = executableDir;
    // Example: an executable in /opt/sk/bin gives /opt/sk/bin, /opt/sk, /opt and /, then stops at
    // the root. That makes five candidates with the working directory.
    for (int i = 0; i < kExecutableDirectoriesSearched && !dir.empty(); ++i) {
        candidates.push_back(dir / name);
        const std::filesystem::path parent = dir.parent_path();
        if (parent == dir) {
            break;  // the root is its own parent
        }
        dir = parent;
    }
    return candidates;
}

std::vector<std::filesystem::path> FindConfigFile(std::string_view name) {
    std::error_code error;
    std::filesystem::path workingDir = std::filesystem::current_path(error);
    // A working directory that cannot be read becomes ".", which is resolved later against
    // wherever the process is.
    if (error) {
        workingDir = ".";
    }
    return FindConfigFile(name, workingDir, ExecutableDirectory());
}

std::string ResolveWindowTitle(const std::string& windowArgument) {
    if (!windowArgument.empty()) {
        return windowArgument;
    }
    // An SK_WINDOW that is set but blank falls through to the files.
    if (const char* fromEnvironment = std::getenv("SK_WINDOW")) {
        std::string title = TrimConfigText(fromEnvironment);
        if (!title.empty()) {
            return title;
        }
    }
    for (const std::filesystem::path& file : FindConfigFile("juego.txt")) {
        std::error_code error;
        // symlink_status looks at the entry itself, so a dangling symlink counts as existing. It
        // then fails to open and gives an empty title, and the search moves on.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
            continue;
        }
        std::string title = FirstUsableLine(file);
        // A file that exists but has no usable line does not end the search; the next candidate is
        // tried.
        if (!title.empty()) {
            Log(LogLevel::Info, "Window title from " + file.string() + ": \"" + title + "\"");
            return title;
        }
    }
    return {};
}

}  // namespace sk
