// skylark-bus as a program: start-up refusals, stale sockets, clients that vanish, stopping.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "BusProcess.h"
#include "input/ViGEmClient.h"
#include "input/linux/SocketBusTransport.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace sk {
namespace {

// Points --uinput at a path that does not exist: the bus must exit with code 1, mention both
// modprobe uinput and --record FILE on stderr, and leave no socket file behind.
TEST(BusProgram, WithoutUinputItExplainsWhatToDo) {
    test::TempDir dir;
    const test::RunResult result = test::RunAndCapture(
        {test::BuiltProgram("skylark-bus"), "--socket", (dir.path() / "s").string(), "--uinput",
         (dir.path() / "no-uinput").string()},
        std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("modprobe uinput"), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("--record FILE"), std::string::npos) << result.errors;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));
}

TEST(BusProgram, RefusesBadCommandLines) {
    // One option missing its value and one unknown option; both are usage errors with exit code 2
    // rather than start-up failures with code 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--record"}, std::vector<std::string>{"--frobnicate"}}) {
        std::vector<std::string> argv = {test::BuiltProgram("skylark-bus")};
        argv.insert(argv.end(), args.begin(), args.end());
        const test::RunResult result = test::RunAndCapture(argv, std::chrono::seconds(10));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.errors.find("Usage: skylark-bus"), std::string::npos);
    }
}

// A second bus aimed at a socket that a live bus listens on must exit with code 1, and the first
// bus must keep serving.
TEST(BusProgram, SecondBusOnTheSameSocketIsRefused) {
    test::BusProcess first;
    ASSERT_TRUE(first.Start()) << first.logText();
    test::TempDir dir;
    const test::RunResult second =
        test::RunAndCapture({test::BuiltProgram("skylark-bus"), "--socket", first.socketPath(),
                             "--record", (dir.path() / "r").string()},
                            std::chrono::seconds(10));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.errors.find("another bus is already listening"), std::string::npos);
    // The first bus still answers.
    VigemClientPtr client = vigem_alloc(std::make_shared<SocketBusTransport>(first.socketPath()));
    EXPECT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
}

// Kill leaves the dead bus's socket file in place; a fresh start on the same path must replace it
// and accept clients.
TEST(BusProgram, ReplacesTheSocketOfABusThatDied) {
    test::BusProcess bus;
    ASSERT_TRUE(bus.Start());
    bus.Kill();
    ASSERT_TRUE(std::filesystem::exists(bus.socketPath()));
    ASSERT_TRUE(bus.Start()) << bus.logText();
    VigemClientPtr client = vigem_alloc(std::make_shared<SocketBusTransport>(bus.socketPath()));
    EXPECT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
}

TEST(BusProgram, NeverDeletesAFileThatIsNotASocket) {
    test::TempDir dir;
    // A regular file sits at the socket path; the bus must refuse it with code 1 and leave it on
    // disk.
    const auto file = dir.Write("precious", "data");
    const test::RunResult result =
        test::RunAndCapture({test::BuiltProgram("skylark-bus"), "--socket", file.string(),
                             "--record", (dir.path() / "r").string()},
                            std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("is not a socket"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Two clients share one bus; the second closes its connection with two pads plugged, and only
// those two may be unplugged.
TEST(BusProgram, ClientThatVanishesGetsItsControllersUnplugged) {
    test::BusProcess bus;
    ASSERT_TRUE(bus.Start());
    VigemClientPtr keeper = vigem_alloc(std::make_shared<SocketBusTransport>(bus.socketPath()));
    ASSERT_EQ(vigem_connect(keeper.get()), VIGEM_ERROR_NONE);
    VigemTargetPtr kept = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(keeper.get(), kept.get()), VIGEM_ERROR_NONE);
    {
        VigemClientPtr client = vigem_alloc(std::make_shared<SocketBusTransport>(bus.socketPath()));
        ASSERT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
        VigemTargetPtr first = vigem_target_x360_alloc();
        VigemTargetPtr second = vigem_target_x360_alloc();
        ASSERT_EQ(vigem_target_add(client.get(), first.get()), VIGEM_ERROR_NONE);
        ASSERT_EQ(vigem_target_add(client.get(), second.get()), VIGEM_ERROR_NONE);
        // The connection closes here, with both controllers still plugged.
    }
    // The unplugs follow the bus noticing the closed connection, so the test waits up to five
    // seconds for both records before reading them.
    ASSERT_TRUE(bus.WaitForRecords("unplug", 2));
    const auto unplugs = bus.Records("unplug");
    ASSERT_EQ(unplugs.size(), 2u);
    // The keeper's pad was plugged first, so the vanished client's pads carry the next serials, 2
    // and 3, and are unplugged in that order.
    EXPECT_EQ(unplugs[0]["serial"], 2);
    EXPECT_EQ(unplugs[1]["serial"], 3);
    EXPECT_EQ(unplugs[0]["clientGone"], true);
    // The other client's controller is untouched and still takes reports.
    EXPECT_EQ(vigem_target_x360_update(keeper.get(), kept.get(), XUSB_REPORT{}), VIGEM_ERROR_NONE);
    EXPECT_TRUE(bus.WaitForRecords("report", 1));
}

// Stop sends SIGTERM; a clean stop means exit code 0, the socket file removed, and the
// still-plugged pad unplugged and recorded.
TEST(BusProgram, StopsCleanlyOnSigterm) {
    test::BusProcess bus;
    ASSERT_TRUE(bus.Start());
    VigemClientPtr client = vigem_alloc(std::make_shared<SocketBusTransport>(bus.socketPath()));
    ASSERT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
    VigemTargetPtr target = vigem_target_x360_alloc();
    ASSERT_EQ(vigem_target_add(client.get(), target.get()), VIGEM_ERROR_NONE);
    EXPECT_EQ(bus.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(bus.socketPath()));
    EXPECT_EQ(bus.Records("unplug").size(), 1u);
    // The client notices at its next request, at once.
    EXPECT_EQ(vigem_target_x360_update(client.get(), target.get(), XUSB_REPORT{}),
              VIGEM_ERROR_NONE);  // update failures other than access denied are not errors
    VigemTargetPtr another = vigem_target_x360_alloc();
    // A request that needs an answer from the bus reports that the bus is gone.
    EXPECT_EQ(vigem_target_add(client.get(), another.get()), VIGEM_ERROR_BUS_NOT_FOUND);
}

// Talks raw SOCK_SEQPACKET so each send arrives as exactly one packet of the chosen size, from 1
// to 5000 bytes of filler.
TEST(BusProgram, OversizedAndGarbagePacketsGetErrorsNotACrash) {
    test::BusProcess bus;
    ASSERT_TRUE(bus.Start());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, bus.socketPath().c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    for (std::size_t size : {1u, 7u, 29u, 300u, 5000u}) {
        std::vector<std::uint8_t> packet(size, 0xAB);
        ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(size));
        std::uint8_t reply[64];
        // Each bad packet must get its own 4-byte reply carrying the error code, and the
        // connection must stay open for the next size.
        ASSERT_EQ(recv(fd, reply, sizeof(reply), 0), 4) << size;
        EXPECT_EQ(reply[0], 87) << size;  // invalid parameter
    }
    close(fd);
    // A new client still connects, so the bus outlived every bad packet.
    VigemClientPtr client = vigem_alloc(std::make_shared<SocketBusTransport>(bus.socketPath()));
    EXPECT_EQ(vigem_connect(client.get()), VIGEM_ERROR_NONE);
}

// What happens to the record file's place when skylark-bus --record starts: it runs (and the
// file is empty and only the bus's from then on) or it refuses with the reason.
TEST(BusProgram, RecordFileNeverFollowsLinksNorEmptiesAnotherUsersFile) {
    namespace fs = std::filesystem;
    // One way to prepare the record path: what builds it, the expected refusal text, and a check
    // run on the folder afterwards.
    struct Case {
        const char* what;
        std::function<fs::path(const test::TempDir&)> place;
        const char* refusal;  // empty: the bus runs
        std::function<void(const test::TempDir&)> check;
        bool needsRoot = false;
    };
    // Makes a check that the named file still holds exactly precious, so the bus neither emptied
    // nor wrote it.
    const auto unchanged = [](const char* name) {
        return [name](const test::TempDir& d) {
            std::ifstream file(d.path() / name);
            std::string text((std::istreambuf_iterator<char>(file)), {});
            EXPECT_EQ(text, "precious") << name;
        };
    };
    // The accepted cases are a new file, an old record, and /dev/null, which must still be a
    // character device afterwards rather than replaced by a file.
    const Case cases[] = {
        {"a new file", [](const test::TempDir& d) { return d.path() / "new.jsonl"; }, "",
         [](const test::TempDir& d) {
             struct stat info {};
             ASSERT_EQ(stat((d.path() / "new.jsonl").c_str(), &info), 0);
             // A record file the bus creates must be readable and writable by its owner only.
             EXPECT_EQ(info.st_mode & 0777, 0600u);
         }},
        {"an old record of ours",
         [](const test::TempDir& d) { return d.Write("old.jsonl", "stale lines\n"); }, "",
         [](const test::TempDir& d) { EXPECT_EQ(fs::file_size(d.path() / "old.jsonl"), 0u); }},
        {"a device", [](const test::TempDir&) { return fs::path("/dev/null"); }, "",
         [](const test::TempDir&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
        {"a link to someone's file",
         [](const test::TempDir& d) {
             // The link points at a file in the same folder, so that file's content can be checked
             // after the bus refuses.
             d.Write("target", "precious");
             fs::create_symlink(d.path() / "target", d.path() / "link.jsonl");
             return d.path() / "link.jsonl";
         },
         "it is a symbolic link", unchanged("target")},
        {"another user's file",
         [](const test::TempDir& d) {
             const fs::path file = d.Write("theirs.jsonl", "precious");
             // Hands the file to uid 65534 so it belongs to someone other than the bus's user; the
             // refusal names that uid.
             EXPECT_EQ(chown(file.c_str(), 65534, 65534), 0);
             return file;
         },
         "it belongs to user 65534", unchanged("theirs.jsonl"), true},
        {"a FIFO",
         [](const test::TempDir& d) {
             // A FIFO is neither a regular file nor a device, so it must be refused; its check
             // does nothing.
             EXPECT_EQ(mkfifo((d.path() / "fifo").c_str(), 0600), 0);
             return d.path() / "fifo";
         },
         "it is neither a regular file nor a device", [](const test::TempDir&) {}},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can give a file to another user
        }
        test::TempDir dir;
        const fs::path record = c.place(dir);
        // The run folder is not created here, so the socket appears only if the bus makes its
        // folder and starts listening.
        const std::string socket = (dir.path() / "run/bus.sock").string();
        const std::string log = (dir.path() / "bus.err").string();
        test::ChildProcess::Options options;
        options.stderrPath = log;
        options.stdoutPath = (dir.path() / "bus.out").string();
        test::ChildProcess bus(
            {test::BuiltProgram("skylark-bus"), "--socket", socket, "--record", record.string()},
            options);
        // Waits for either outcome: the socket appearing means the bus started, the child exiting
        // means it refused.
        ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(socket) || !bus.running(); },
                                    std::chrono::seconds(10)))
            << c.what;
        // An empty refusal text marks a case where the bus must run and then stop with code 0.
        if (*c.refusal == '\0') {
            EXPECT_TRUE(bus.running()) << c.what;
            EXPECT_EQ(bus.Stop(), 0) << c.what;
        } else {
            // A refusal is exit code 1 with the record path and the reason in the stderr log.
            EXPECT_EQ(bus.Wait(std::chrono::seconds(10)), std::optional<int>(1)) << c.what;
            std::ifstream file(log);
            const std::string errors((std::istreambuf_iterator<char>(file)), {});
            EXPECT_NE(errors.find("skylark-bus: cannot write the record file " + record.string() +
                                  " (" + c.refusal + ")"),
                      std::string::npos)
                << c.what << ": " << errors;
        }
        // Runs after the bus has stopped or exited, so checks see the file as the bus left it.
        c.check(dir);
    }
}

}  // namespace
}  // namespace sk
