#include "bus/RecordingPadBackend.h"

#include <fcntl.h>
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
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        Log(LogLevel::Error, "skylark-bus: cannot write the record file " + path + " (" +
                                 std::strerror(errno) + ")");
        return false;
    }
    return true;
}

bool RecordingPadBackend::Plug(const Pad& pad) {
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
    const int length = std::vsnprintf(line, sizeof(line) - 1, format, args);
    va_end(args);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(line) - 1) {
        return;
    }
    line[length] = '\n';
    // One write per line with O_APPEND: a line is never split between two writes.
    ssize_t written;
    do {
        written = write(fd_, line, static_cast<std::size_t>(length) + 1);
    } while (written < 0 && errno == EINTR);
    if (written != length + 1 && !writeFailed_) {
        writeFailed_ = true;
        Log(LogLevel::Error, std::string("skylark-bus: writing the record file failed (") +
                                 std::strerror(errno) + ")");
    }
}

}  // namespace sk::bus
