/*
 * Runs skylark-bus as a test child whose socket, JSON-lines record file and logs all sit in a
 * private TempDir. Start launches it and polls until the socket accepts or the child exits. The
 * record accessors re-read the whole file on every call, so WaitForRecords just polls them.
 */
#include "BusProcess.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <sstream>

#include <cstring>

namespace sk::test {
namespace {

// Connects instead of checking that the file exists, because a socket file left by a killed bus
// remains on disk but refuses connections.
bool Accepts(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

}  // namespace

// dir_ is declared first, so it is built before these paths are taken from it.
BusProcess::BusProcess()
    : socketPath_((dir_.path() / "bus.sock").string()),
      recordPath_((dir_.path() / "record.jsonl").string()),
      logPath_((dir_.path() / "bus.log").string()) {}

BusProcess::~BusProcess() {
    if (process_.pid() > 0) {
        process_.Stop();
    }
}

bool BusProcess::Start(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv = {BuiltProgram("skylark-bus"), "--socket", socketPath_,
                                     "--record", recordPath_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    ChildProcess::Options options;
    options.stdoutPath = logPath_;
    options.stderrPath = logPath_ + ".err";
    process_ = ChildProcess(argv, options);
    // Either event ends the wait; the result is true only if the bus is still running at that
    // point.
    return WaitUntil([&] { return Accepts(socketPath_) || !process_.running(); },
                     std::chrono::seconds(10)) &&
           process_.running();
}

int BusProcess::Stop() {
    return process_.Stop();
}

void BusProcess::Kill() {
    process_.Signal(SIGKILL);
    process_.Wait(std::chrono::seconds(5));
}

std::string BusProcess::logText() const {
    std::stringstream text;
    text << std::ifstream(logPath_).rdbuf() << std::ifstream(logPath_ + ".err").rdbuf();
    return text.str();
}

std::vector<nlohmann::json> BusProcess::Records() const {
    std::vector<nlohmann::json> records;
    std::ifstream file(recordPath_);
    std::string line;
    while (std::getline(file, line)) {
        // A line that is not valid JSON makes parse throw.
        records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

std::vector<nlohmann::json> BusProcess::Records(const std::string& op) const {
    std::vector<nlohmann::json> matching;
    for (nlohmann::json& record : Records()) {
        // On a non-const record, a missing op key reads as null and never matches.
        if (record["op"] == op) {
            matching.push_back(std::move(record));
        }
    }
    return matching;
}

bool BusProcess::WaitForRecords(const std::string& op, std::size_t count) const {
    return WaitUntil([&] { return Records(op).size() >= count; }, std::chrono::seconds(5));
}

}  // namespace sk::test
