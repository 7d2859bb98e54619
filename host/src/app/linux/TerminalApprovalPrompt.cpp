/*
 * Asks an approval question on a terminal device and reads a one-line answer. Ask serialises
 * callers with a global mutex, opens terminalPath_, discards typed-ahead input and writes the
 * question. ReadLine then polls the terminal alongside the interrupt's descriptor in 200 ms steps,
 * so a cleared g_running is also noticed. IsYes lowercases and trims the line before matching it,
 * and Present builds the caption and text from the device and address.
 */
#include "app/linux/TerminalApprovalPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app/Running.h"

namespace sk {
namespace {

// One question on the terminal at a time: the person answers them in order.
std::mutex g_terminalMutex;

// How often the wait looks at g_running.
constexpr int kPollMilliseconds = 200;
// Longest answer line kept; the rest of a longer line is read and dropped.
constexpr size_t kMaxAnswer = 64;

// Closes its descriptor on destruction, so every return path in Ask closes the terminal; copying
// is deleted so it is closed once.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Loops because write may accept only part of the text; EINTR retries, while a zero or failed
// write gives false.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Line {
    std::optional<std::string> text;  // nothing at end of file, on an error, or on Ctrl+C
    bool interrupted = false;
};

// One line from the terminal, without its end, unless `interrupt` fires first.
Line ReadLine(int fd, const ApprovalInterrupt* interrupt) {
    std::string line;
    // Without an interrupt the second descriptor is -1, which poll ignores.
    pollfd watched[2] = {{fd, POLLIN, 0},
                         {interrupt != nullptr ? interrupt->pollDescriptor() : -1, POLLIN, 0}};
    while (g_running.load()) {
        // Checked before each poll, so a Fire made earlier returns at once even if its descriptor
        // gave no wakeup.
        if (interrupt != nullptr && interrupt->fired()) {
            return {std::nullopt, true};
        }
        const int ready = poll(watched, 2, kPollMilliseconds);
        if (ready < 0 && errno != EINTR) {
            return {};
        }
        // Timeouts and wakeups from the interrupt descriptor loop back to the fired check; hang-up
        // or error on the terminal goes on to read, whose 0 or failure ends the wait.
        if (ready <= 0 || !(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        char c = 0;
        // Reads one byte at a time, so nothing past the line end is consumed.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        // Either end character finishes the answer; for "yes\r\n" the '\n' stays unread until the
        // next Ask's tcflush discards it.
        if (c == '\n' || c == '\r') {
            return {line, false};
        }
        // Bytes beyond kMaxAnswer are dropped, but reading continues to the line end, so a long
        // line still yields a single answer.
        if (line.size() < kMaxAnswer) {
            line += c;
        }
    }
    return {};
}

// Strips spaces and tabs at both ends; e.g. "  si \t" gives "si", and an all-blank line gives an
// empty string.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Only bytes A to Z are lowered before trimming; e.g. " Yes " becomes "yes" and counts as yes,
// while an empty line is false.
bool IsYes(std::string answer) {
    for (char& c : answer) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    answer = Trimmed(answer);
    return answer == "s" || answer == "si" || answer == "sí" || answer == "SÍ" || answer == "y" ||
           answer == "yes";
}

}  // namespace

TerminalApprovalPrompt::TerminalApprovalPrompt(std::string terminalPath)
    : terminalPath_(std::move(terminalPath)) {}

ApprovalOutcome TerminalApprovalPrompt::Ask(const std::string& caption, const std::string& text,
                                            const ApprovalInterrupt* interrupt) {
    // Held for the whole question and answer, so a second thread's question waits until the first
    // is answered.
    std::lock_guard<std::mutex> lock(g_terminalMutex);
    // O_NOCTTY keeps the device from becoming a controlling terminal; O_CLOEXEC keeps it out of
    // child processes.
    FileDescriptor terminal(open(terminalPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) {
        return ApprovalOutcome::kUnavailable;
    }
    // Answers typed before the question was shown belong to nobody.
    tcflush(terminal.get(), TCIFLUSH);
    // A question that cannot be written answers no, not kUnavailable.
    if (!WriteAll(terminal.get(), "\n== " + caption + " ==\n" + text + " [s/N] ")) {
        return ApprovalOutcome::kNo;
    }
    const Line answer = ReadLine(terminal.get(), interrupt);
    if (answer.interrupted) {
        WriteAll(terminal.get(), "-> respondida en otro lugar o retirada\n");
        return ApprovalOutcome::kInterrupted;
    }
    // Missing text, from end of file, a read error or a cleared g_running, counts as no.
    const bool yes = answer.text && IsYes(*answer.text);
    WriteAll(terminal.get(), yes ? "-> acceso concedido\n" : "-> acceso denegado\n");
    return yes ? ApprovalOutcome::kYes : ApprovalOutcome::kNo;
}

ApprovalOutcome TerminalApprovalPrompt::Present(const std::string& device, const std::string& ip,
                                                const ApprovalInterrupt& interrupt) {
    return Ask(kApprovalCaption, ApprovalText(device, ip), &interrupt);
}

}  // namespace sk
