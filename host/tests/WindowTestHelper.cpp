/*
 * Runs the sk-test-windows helper on one X display and talks to it through two files in a private
 * temporary folder. Commands go down a named pipe, and the helper writes lines to a status file.
 * The constructor waits until the first status line reads "ready". Each Command then waits for the
 * status line whose index equals its own sequence number and expects "ok <n>".
 */
#include "WindowTestHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

namespace sk::test {
namespace {

constexpr auto kHelperTimeout = std::chrono::seconds(30);

}  // namespace

TestWindows::TestWindows(const std::string& display, const std::vector<std::string>& specs,
                         const std::string& program) {
    const std::string fifo = (dir_.path() / "commands").string();
    const std::string status = (dir_.path() / "status").string();
    mkfifo(fifo.c_str(), 0600);
    // Read and write, so that opening does not wait for the helper.
    commands_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    std::vector<std::string> argv = {program.empty() ? BuiltProgram("sk-test-windows") : program,
                                     "--status", status, "--commands", fifo};
    for (const std::string& spec : specs) {
        argv.push_back("--window");
        argv.push_back(spec);
    }
    ChildProcess::Options options;
    options.environment = {"DISPLAY=" + display};
    process_ = ChildProcess(argv, options);
    // The wait also ends if the helper exits, so a crashed helper does not cost the full 30
    // seconds; the next line then reports not ready.
    ready_ = WaitUntil(
        [&] {
            const auto lines = StatusLines();
            return (!lines.empty() && lines[0] == "ready") || !process_.running();
        },
        kHelperTimeout);
    ready_ = ready_ && process_.running();
}

TestWindows::~TestWindows() {
    process_.Stop();
    if (commands_ >= 0) {
        close(commands_);
    }
}

bool TestWindows::Command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    const int number = ++sent_;
    std::string answer;
    WaitUntil(
        [&] {
            const auto lines = StatusLines();
            if (static_cast<int>(lines.size()) > number) {
                answer = lines[static_cast<size_t>(number)];
                return true;
            }
            return !process_.running();
        },
        kHelperTimeout);
    // A timeout or an exited helper leaves answer empty, which can never equal "ok n".
    return answer == "ok " + std::to_string(number);
}

std::vector<std::string> TestWindows::StatusLines() const {
    std::ifstream in(dir_.path() / "status");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace sk::test
