/*
 * Redirects file descriptors 1 and 2 into two mkstemp files for the holder's lifetime, keeping
 * duplicates of the originals in saved_ so the destructor can put them back and replay the
 * captured text to them. out() and err() re-read the whole file on every call, and WaitForOut and
 * WaitForErr poll them through WaitUntil, so a search sees everything written since construction.
 */
#include "support/CapturedOutput.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/ChildProcess.h"

namespace sk::test {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

CapturedOutput::CapturedOutput() {
    // Flushing first sends text already buffered by stdio to the real streams rather than into the
    // capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 0; stream < 2; ++stream) {
        char name[] = "/tmp/sk-output-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        path_[stream] = name;
        // Index 0 maps to descriptor 1 and index 1 to descriptor 2; the saved duplicate keeps the
        // original target open for the destructor.
        saved_[stream] = dup(stream + 1);
        dup2(fd, stream + 1);
        // After dup2, descriptor 1 or 2 holds the file open, so the mkstemp descriptor is no
        // longer needed.
        close(fd);
    }
}

CapturedOutput::~CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 0; stream < 2; ++stream) {
        // Restoring before replaying makes the fwrite below reach the original stream rather than
        // the capture file.
        dup2(saved_[stream], stream + 1);
        close(saved_[stream]);
        // Pass the captured text on, so that the test's log still shows it.
        const std::string text = ReadAll(path_[stream]);
        std::fwrite(text.data(), 1, text.size(), stream == 0 ? stdout : stderr);
        unlink(path_[stream].c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

std::string CapturedOutput::out() const {
    // Flushing makes text still held in stdout's stdio buffer reach the file before it is read.
    std::fflush(stdout);
    return ReadAll(path_[0]);
}

std::string CapturedOutput::err() const {
    std::fflush(stderr);
    return ReadAll(path_[1]);
}

bool CapturedOutput::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool CapturedOutput::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}

}  // namespace sk::test
