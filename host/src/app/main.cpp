#include <csignal>
#include <cstdlib>

#include "app/CommandLine.h"
#include "app/Modes.h"
#include "app/Running.h"
#include "app/ServeConfig.h"
#include "encode/EncoderRuntime.h"
#include "log/Log.h"

namespace {

void OnSigint(int) {
    sk::g_running.store(false);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, OnSigint);
    // Windows joins the multithreaded COM apartment here; Linux has nothing to initialise.

    // Where the encoder runtimes are looked for (tests, a custom install); read here, once, for
    // every mode.
    if (const char* runtimes = std::getenv("SK_ENCODER_RUNTIME_DIR");
        runtimes != nullptr && *runtimes != '\0') {
        sk::SetEncoderRuntimeDirectory(runtimes);
    }

    const sk::CommandLine line = sk::ParseCommandLine(argc, argv);
    switch (line.mode) {
        case sk::Mode::CaptureTest:
            sk::Log(sk::LogLevel::Info, "Skylark host: capture-test mode");
            return sk::RunCaptureTest(line.outputPath);
        case sk::Mode::EncodeTest:
            sk::Log(sk::LogLevel::Info, "Skylark host: encode-test mode");
            return sk::RunEncodeTest(line.outputPath, line.frames);
        case sk::Mode::ListWindows:
            return sk::RunListWindows();
        case sk::Mode::Serve: {
            const sk::ServeConfig config = sk::ReadServeConfig(line.serve);
            sk::LogServeStart(config.url, config.target);
            return sk::RunServe(config);
        }
        case sk::Mode::LocalRun:
            break;
    }
    return sk::RunLocal();
}
