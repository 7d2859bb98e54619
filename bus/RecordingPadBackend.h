#pragma once

#include <string>

#include "bus/PadBackend.h"

namespace sk::bus {

// Creates no controller: writes every accepted request as one JSON line to a file, flushed at
// once so that a reader sees each line as soon as the request is answered:
//   {"op":"version","client":1,"version":1}
//   {"op":"plug","client":1,"serial":1,"type":0,"vendor":1118,"product":654,"slot":0}
//   {"op":"ready","client":1,"serial":1}
//   {"op":"report","client":1,"serial":1,"buttons":4096,"leftTrigger":0,"rightTrigger":255,
//    "thumbLX":-32768,"thumbLY":0,"thumbRX":0,"thumbRY":32767}        (one line)
//   {"op":"userIndex","client":1,"serial":1,"slot":0}
//   {"op":"unplug","client":1,"serial":1,"clientGone":false}
// "slot" is -1 for a controller beyond the four player slots.
class RecordingPadBackend : public IPadBackend {
  public:
    ~RecordingPadBackend() override;

    // Opens the file: creates it (mode 0600), or empties a regular file of this user; a device
    // (such as /dev/null) is written as it is. A symbolic link, another user's file, a FIFO or
    // a socket is refused: false after an ERROR line.
    bool Open(const std::string& path);

    bool Plug(const Pad& pad) override;
    void Unplug(const Pad& pad, bool clientGone) override;
    void Report(const Pad& pad, const XUSB_REPORT& report) override;
    void CheckVersion(std::uint32_t client, std::uint32_t version) override;
    void WaitReady(const Pad& pad) override;
    void UserIndex(const Pad& pad) override;

  private:
    // Writes one formatted line (a trailing newline is added).
    void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int fd_ = -1;
    bool writeFailed_ = false;
};

}  // namespace sk::bus
