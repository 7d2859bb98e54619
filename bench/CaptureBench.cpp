// Capture cost: our X11 capture of a 1920x1080 primary screen whose picture changes all the
// time, against GStreamer's ximagesrc (use-damage=false) taking the same number of frames from
// the same private X server. CPU time counts the capturing process and the X server, which
// does half of the work of every grab.
//
//   capture_bench [frames]      (default 300; SK_BIN_DIR must name the build's bin folder)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/GpuDeviceSelection.h"
#include "capture/WgcCapture.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/XvfbServer.h"

// Passed to posix_spawnp below, so the gst-launch-1.0 child gets this process's environment as it
// stands at the spawn, with the DISPLAY that ScopedEnv set in main.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Totals of one measured run; the two methods divide them by frames and seconds, so for example a
// client at 0.6 s plus a server at 0.3 s over 300 frames gives (0.6 + 0.3) * 1000 / 300 = 3 ms of
// CPU per frame.
struct Figures {
    int frames = 0;
    double seconds = 0;
    double clientCpuSeconds = 0;
    double serverCpuSeconds = 0;

    double fps() const { return frames / seconds; }
    double cpuMsPerFrame() const { return (clientCpuSeconds + serverCpuSeconds) * 1000.0 / frames; }
};

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// RUSAGE_SELF sums every thread of this process, so the figure includes any threads the capture
// runs as well as the main thread that polls.
double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// User plus system time of another process, from /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t pid) {
    // If the process is gone the stream fails, text stays empty, rfind finds no ')' and the
    // function returns 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is taken as its end.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    std::string field;
    // Starts two past the ')' to skip the space after it; running up to size() inclusive pushes
    // the final field, which may still carry the trailing newline (only fields 11 and 12 are
    // read).
    for (size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Fields after the command: state is [0]; utime and stime are [11] and [12].
    if (fields.size() < 13) {
        return 0;
    }
    // The kernel counts in clock ticks: 250 ticks at 100 ticks per second are 2.5 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

Figures MeasureOurCapture(int frames, pid_t server) {
    const sk::GpuDevicePtr device = sk::CreateGpuDeviceFrom({}, true);
    sk::WgcCapture capture;
    if (!capture.Initialize(device.get())) {
        std::exit(1);
    }
    std::atomic<int> seen{0};
    std::atomic<bool> done{false};
    Clock::time_point end;
    // The server is sampled before the client and the clock, so both CPU windows enclose the whole
    // capture.
    const double serverBefore = ProcessCpuSeconds(server);
    const double clientBefore = OwnCpuSeconds();
    const auto start = Clock::now();
    capture.Start([&](const sk::CapturedFrame& frame) {
        // Touch the picture as a consumer would.
        volatile uint8_t sink = frame.texture->row(frame.height / 2)[0];
        (void)sink;
        // Only the frame that brings the count exactly to frames writes end; later callbacks still
        // count but never match again. The write to end comes before the atomic store to done, so
        // main sees it once done reads true.
        if (++seen == frames) {
            end = Clock::now();
            done = true;
        }
    });
    // The 5 ms polling does not touch the elapsed time, which comes from end, but the CPU readings
    // below may include up to one more poll of capture.
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Figures figures;
    figures.frames = frames;
    figures.seconds = std::chrono::duration<double>(end - start).count();
    // Read before Stop, so capture is still running while the figures are taken.
    figures.clientCpuSeconds = OwnCpuSeconds() - clientBefore;
    figures.serverCpuSeconds = ProcessCpuSeconds(server) - serverBefore;
    capture.Stop();
    return figures;
}

Figures MeasureXimagesrc(int frames, pid_t server, const std::string& caps) {
    std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "use-damage=false",
                                     "num-buffers=" + std::to_string(frames)};
    if (!caps.empty()) {
        // A caps filter such as the 60 fps one goes between the source and fakesink; with empty
        // caps nothing is inserted.
        args.insert(args.end(), {"!", caps});
    }
    args.insert(args.end(), {"!", "fakesink"});
    // argv points into the strings in args, so args must stay alive and unchanged until the spawn
    // has copied them.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const double serverBefore = ProcessCpuSeconds(server);
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "capture_bench: cannot start gst-launch-1.0\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the child's own resource use, so client CPU here is gst-launch-1.0 alone. The
    // elapsed time includes its startup.
    wait4(child, &status, 0, &usage);
    Figures figures;
    figures.frames = frames;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.clientCpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // Server CPU also includes the animation's repainting, as it does for our capture.
    figures.serverCpuSeconds = ProcessCpuSeconds(server) - serverBefore;
    // The exit status is checked only after the figures are taken; a failed run ends the
    // benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "capture_bench: gst-launch-1.0 failed\n");
        std::exit(1);
    }
    return figures;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-34s %5d frames %7.1f fps  %6.2f ms CPU/frame (client %.2f, X server %.2f)\n",
                name, f.frames, f.fps(), f.cpuMsPerFrame(), f.clientCpuSeconds * 1000 / f.frames,
                f.serverCpuSeconds * 1000 / f.frames);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atoi return 0.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    sk::test::XvfbServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "capture_bench: %s\n", server.error().c_str());
        return 1;
    }
    sk::test::ScopedEnv display("DISPLAY", server.display());
    // A full-screen window repainted every few milliseconds: the picture always changes.
    sk::test::ChildProcess::Options quiet;
    quiet.environment = {"DISPLAY=" + server.display()};
    // The pid in the name keeps concurrent runs from sharing a status file; main waits up to 20 s
    // for it to open, then deletes it.
    const std::string status = "/tmp/capture-bench-status-" + std::to_string(getpid());
    sk::test::ChildProcess animation(
        {sk::test::BuiltProgram("sk-test-windows"), "--status", status, "--window",
         "title=Bench;size=1920x1080;color=204060;animate"},
        quiet);
    sk::test::WaitUntil([&] { return std::ifstream(status).good(); }, std::chrono::seconds(20));
    std::remove(status.c_str());

    std::printf("Capture of a changing 1920x1080 screen, %d frames each:\n", frames);
    // All three runs share the same server and the same running animation, one after another:
    // ours, then ximagesrc at 60 fps, then ximagesrc without a caps filter.
    const Figures ours = MeasureOurCapture(frames, server.pid());
    const Figures reference60 =
        MeasureXimagesrc(frames, server.pid(), "video/x-raw,framerate=60/1");
    const Figures reference = MeasureXimagesrc(frames, server.pid(), "");
    Print("skylark WgcCapture (X11, <=60 fps)", ours);
    Print("ximagesrc use-damage=false 60 fps", reference60);
    Print("ximagesrc use-damage=false", reference);
    // For example 2.0 ms against 4.0 ms prints 0.50.
    std::printf("ratio CPU/frame ours / ximagesrc at 60 fps: %.2f (below 1: ours is cheaper)\n",
                ours.cpuMsPerFrame() / reference60.cpuMsPerFrame());
    std::printf("ratio fps ours / ximagesrc at 60 fps: %.2f\n", ours.fps() / reference60.fps());
    return 0;
}
