/*
 * Implements the pad backend by appending one JSON line per accepted request to a file that Open
 * has vetted. Until Open succeeds fd_ stays -1, and every call writes nothing. Each backend method
 * formats its fields through WriteLine, which builds the line in a fixed buffer and adds the
 * newline. It writes the line in one call and logs only the first failure. Plug always accepts, so
 * the recording bus refuses only what BusService itself refuses.
 */
#include "bus/RecordingPadBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/Log.h"

namespace sk::bus {

RecordingPadBackend::~RecordingPadBackend() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RecordingPadBackend::Open(const std::string& path) {
    // Another local user may have put a link or a file of theirs at the path (in /tmp, say):
    // links are not followed, and only a regular file of our own is emptied. O_NONBLOCK keeps a
    // FIFO from holding the start-up until someone reads it.
    const std::string notAFile = "it is neither a regular file nor a device";
    struct stat info {};
    // A FIFO or socket is refused up front by its own type, not followed if it is a link.
    if (lstat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
        Log(LogLevel::Error,
            "skylark-bus: cannot write the record file " + path + " (" + notAFile + ")");
        return false;
    }
    // With O_NOFOLLOW a link at the path makes open fail with ELOOP, reported below as a link.
    // O_CREAT makes a new file with mode 0600.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string reason =
            errno == ELOOP ? "it is a symbolic link" : std::string(std::strerror(errno));
        Log(LogLevel::Error,
            "skylark-bus: cannot write the record file " + path + " (" + reason + ")");
        return false;
    }
    std::string refusal;
    // The opened descriptor is checked, not the path, so the decision is about the object actually
    // opened.
    if (fstat(fd, &info) != 0) {
        refusal = std::strerror(errno);
    } else if (S_ISREG(info.st_mode)) {
        // Ownership is checked before truncation, so another user's file is never emptied.
        if (info.st_uid != geteuid()) {
            refusal = "it belongs to user " + std::to_string(info.st_uid);
        } else if (ftruncate(fd, 0) != 0) {
            refusal = std::strerror(errno);
        }
    } else if (!S_ISCHR(info.st_mode)) {
        refusal = notAFile;  // a FIFO put there after the look above
    }                        // a device such as /dev/null is written as it is
    // F_SETFL replaces the status flags: this keeps O_APPEND and drops the O_NONBLOCK used only
    // for the open, so later writes block.
    if (refusal.empty() && fcntl(fd, F_SETFL, O_APPEND) != 0) {
        refusal = std::strerror(errno);
    }
    if (!refusal.empty()) {
        close(fd);
        Log(LogLevel::Error,
            "skylark-bus: cannot write the record file " + path + " (" + refusal + ")");
        return false;
    }
    fd_ = fd;
    return true;
}

bool RecordingPadBackend::Plug(const Pad& pad) {
    // Always true: recording never refuses a plug.
    WriteLine(
        R"({"op":"plug","client":%u,"serial":%u,"type":%u,"vendor":%u,"product":%u,"slot":%d})",
        pad.client, pad.serial, pad.targetType, pad.vendorId, pad.productId, pad.slot);
    return true;
}

void RecordingPadBackend::Unplug(const Pad& pad, bool clientGone) {
    WriteLine(R"({"op":"unplug","client":%u,"serial":%u,"clientGone":%s})", pad.client, pad.serial,
              clientGone ? "true" : "false");
}

void RecordingPadBackend::Report(const Pad& pad, const XUSB_REPORT& report) {
    WriteLine(R"({"op":"report","client":%u,"serial":%u,"buttons":%u,"leftTrigger":%u,)"
              R"("rightTrigger":%u,"thumbLX":%d,"thumbLY":%d,"thumbRX":%d,"thumbRY":%d})",
              pad.client, pad.serial, report.wButtons, report.bLeftTrigger, report.bRightTrigger,
              report.sThumbLX, report.sThumbLY, report.sThumbRX, report.sThumbRY);
}

void RecordingPadBackend::CheckVersion(std::uint32_t client, std::uint32_t version) {
    WriteLine(R"({"op":"version","client":%u,"version":%u})", client, version);
}

void RecordingPadBackend::WaitReady(const Pad& pad) {
    WriteLine(R"({"op":"ready","client":%u,"serial":%u})", pad.client, pad.serial);
}

void RecordingPadBackend::UserIndex(const Pad& pad) {
    WriteLine(R"({"op":"userIndex","client":%u,"serial":%u,"slot":%d})", pad.client, pad.serial,
              pad.slot);
}

void RecordingPadBackend::WriteLine(const char* format, ...) {
    if (fd_ < 0) {
        return;
    }
    char line[320];
    va_list args;
    va_start(args, format);
    // One byte is kept back for the newline. A result of 319 or more means the text did not fit,
    // and the line is dropped rather than written cut short.
    const int length = std::vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(line) - 1) {
        return;
    }
    // The newline overwrites the terminating NUL. For a 318-character line, 319 bytes are written.
    line[length] = '\n';
    // One write per line with O_APPEND: a line is never split between two writes.
    ssize_t written;
    // Retried only when interrupted by a signal.
    do {
        written = write(fd_, line, static_cast<std::size_t>(length) + 1);
    } while (written < 0 && errno == EINTR);
    // A short or failed write is logged once per backend, so a broken file does not flood the log.
    if (written != length + 1 && !writeFailed_) {
        writeFailed_ = true;
        Log(LogLevel::Error, std::string("skylark-bus: writing the record file failed (") +
                                 std::strerror(errno) + ")");
    }
}

}  // namespace sk::bus
