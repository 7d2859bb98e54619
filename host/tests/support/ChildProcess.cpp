/*
 * Starts a program with fork and execvpe, by default as leader of its own process group,
 * optionally with standard output and error sent to files, and tracks its end by polling waitpid
 * without blocking. exitCode_ caches the decoded status once the child is reaped, so later Wait,
 * Signal and Stop calls neither wait again nor signal that pid; a moved-from holder has pid -1 and
 * does nothing. Stop escalates from SIGTERM to SIGKILL and then kills what is left in the group.
 * RunAndCapture combines this with two temporary files to collect a program's output.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sk::test {
namespace {

// Maps a waitpid status to a shell-style code: exit(3) gives 3, death by SIGKILL (9) gives 137,
// anything else -1.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Runs in the child between fork and exec: failure ends it with 126, a code distinct from the exec
// failure's 127; O_CLOEXEC closes the opened descriptor at exec while the dup2 copy stays.
void RedirectOrDie(const std::string& path, int targetFd) {
    if (path.empty()) {
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, targetFd) < 0) {
        _exit(126);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
    : group_(options.newProcessGroup) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess: empty command");
    }
    // Build everything the child needs before fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    // The pointers refer to argv's strings, which are alive at fork; the child works on its own
    // copy of memory.
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    for (const std::string& extra : options.environment) {
        // The prefix includes '=', so "HOME=/x" replaces every inherited "HOME=..." entry but not
        // "HOMEDIR=...".
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> env;
    for (std::string& s : envStrings) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        if (options.newProcessGroup) {
            setpgid(0, 0);
        }
        RedirectOrDie(options.stdoutPath, STDOUT_FILENO);
        RedirectOrDie(options.stderrPath, STDERR_FILENO);
        // execvpe searches PATH for args[0] and uses the merged environment; _exit skips the
        // atexit handlers and stdio buffers copied from the parent.
        execvpe(args[0], args.data(), env.data());
        _exit(127);
    }
    if (options.newProcessGroup) {
        setpgid(pid_, pid_);  // also here, so that no race leaves it unset before Stop
    }
}

ChildProcess::~ChildProcess() {
    // Only a child not yet reaped is stopped; a default or moved-from holder has pid -1.
    if (pid_ > 0 && !exitCode_) {
        Stop(std::chrono::milliseconds(1000));
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exitCode_(other.exitCode_), group_(other.group_) {
    // Clearing the source's pid keeps its destructor from stopping the child now held here.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, since this holder loses its pid once it is
        // overwritten.
        if (pid_ > 0 && !exitCode_) {
            Stop(std::chrono::milliseconds(1000));
        }
        pid_ = other.pid_;
        exitCode_ = other.exitCode_;
        group_ = other.group_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    // A zero timeout makes Wait poll once, reaping the child if it has exited.
    return pid_ > 0 && !Wait(std::chrono::milliseconds(0));
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0 && !exitCode_) {
        // A negative pid addresses the whole process group, so the signal also reaches the
        // program's own children.
        kill(group_ ? -pid_ : pid_, signal);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (exitCode_ || pid_ <= 0) {
        return exitCode_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // WNOHANG returns 0 while the child runs; with a timeout of 0 there is exactly one check,
        // otherwise one every 10 ms.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitCode_ = DecodeStatus(status);
            return exitCode_;
        }
        // waitpid returning -1, for example when the pid is not a child of this process, ends the
        // wait at once without a code.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return -1;
    }
    if (!exitCode_) {
        Signal(SIGTERM);
        if (!Wait(grace)) {
            Signal(SIGKILL);
            Wait(std::chrono::seconds(5));
        }
    }
    // Runs even after the leader has exited, so processes left in its group are killed too; with
    // an empty group kill merely fails.
    if (group_) {
        kill(-pid_, SIGKILL);  // leftovers of the group
    }
    // -1 when the child was not reaped even after SIGKILL and five more seconds.
    return exitCode_.value_or(-1);
}

namespace {

// mkstemp creates the file, so the name stays taken; the child later reopens it with O_TRUNC.
std::string TempFileName() {
    char pattern[] = "/tmp/sk-run-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    return pattern;
}

// A missing or unreadable file yields an empty string; the file is unlinked either way.
std::string ReadAndRemove(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    unlink(path.c_str());
    return text;
}

}  // namespace

RunResult RunAndCapture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        const std::vector<std::string>& environment) {
    ChildProcess::Options options;
    options.environment = environment;
    options.stdoutPath = TempFileName();
    options.stderrPath = TempFileName();
    RunResult result;
    {
        // The holder ends with this scope, before its output files are read.
        ChildProcess child(argv, options);
        const std::optional<int> code = child.Wait(timeout);
        // On timeout Stop supplies the code, for example 143 when SIGTERM (15) ends the program.
        result.exitCode = code ? *code : child.Stop();
    }
    result.output = ReadAndRemove(options.stdoutPath);
    result.errors = ReadAndRemove(options.stderrPath);
    return result;
}

std::string BuiltProgram(const std::string& name) {
    // With SK_BIN_DIR unset, BuiltProgram("sk-tone") gives "./sk-tone".
    const char* dir = std::getenv("SK_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

}  // namespace sk::test
