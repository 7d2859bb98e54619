// The controller bus's socket against other local users: places another user could change are
// refused by the bus and by the host, and each end refuses a peer of another user id. Ownership
// by another user is made with chown to a spare user id, which needs root; without root these
// tests are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "InputTestBus.h"
#include "bus/BusService.h"
#include "bus/linux/BusServer.h"
#include "input/BusProtocol.h"
#include "input/linux/BusSocketPath.h"
#include "input/linux/SocketBusTransport.h"
#include "support/TempDir.h"

namespace sk {
namespace {

namespace fs = std::filesystem;

// "nobody": a user id that is not ours.
constexpr uid_t kStranger = 65534;
// Group id given together with kStranger, both to chown and when a child drops its group in
// AsStranger.
constexpr gid_t kStrangerGroup = 65534;

// Skips the rest of the test unless the effective user is root, since chown to kStranger and
// setresuid to it are refused otherwise.
#define SK_REQUIRE_ROOT()                                                             \
    if (geteuid() != 0) {                                                             \
        GTEST_SKIP() << "needs root to give files to another user and to become one"; \
    }

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A bus server on its own thread, stopped and joined on destruction.
class ServerThread {
  public:
    // Members are built in declaration order, so backend_ exists before service_ uses it and
    // service_ before server_. Run is started only when Listen succeeds, so a refused path leaves
    // no thread and listening() reports false.
    explicit ServerThread(const std::string& path) : service_(backend_), server_(service_) {
        listening_ = server_.Listen(path);
        if (listening_) {
            thread_ = std::thread([this] { server_.Run(); });
        }
    }
    // Stop comes before join so that Run, if it was started, is asked to return before the thread
    // is joined.
    ~ServerThread() {
        server_.Stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool listening() const { return listening_; }
    // Number of version requests that reached the backend behind the service; a refused client
    // must leave it at zero.
    std::size_t versionChecks() const { return backend_.events("version").size(); }

  private:
    test::MemoryPadBackend backend_;
    bus::BusService service_;
    bus::BusServer server_;
    bool listening_ = false;
    std::thread thread_;
};

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Runs `body` in a child process that has become the stranger; returns the child's exit code.
int AsStranger(const std::function<int()>& body) {
    // The group is set first, while still root; once the user id is dropped, setresgid would be
    // refused. Exit code 100 marks a failed switch, apart from the codes the bodies here return.
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(kStrangerGroup, kStrangerGroup, kStrangerGroup) != 0 ||
            setresuid(kStranger, kStranger, kStranger) != 0) {
            _exit(100);
        }
        // _exit keeps the child from running the parent's atexit handlers or flushing stdio
        // buffers it inherited.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, for example 137 for SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the host's side says when it opens the bus at `path`.
struct OpenResult {
    bool opened = false;
    std::uint32_t error = 0;
    std::string log;
};

// Stderr is captured only around Open, so log holds just the host's messages for this one attempt.
OpenResult OpenBus(const std::string& path) {
    SocketBusTransport transport(path);
    OpenResult result;
    testing::internal::CaptureStderr();
    result.opened = transport.Open(path, result.error) != nullptr;
    result.log = testing::internal::GetCapturedStderr();
    return result;
}

TEST(BusSocketSecurity, TheHostRefusesABusThatAnotherUserCouldHavePutThere) {
    SK_REQUIRE_ROOT();
    struct Case {
        const char* what;
        // Changes the place after a genuine bus has started listening at dir/private/bus.sock;
        // returns the path the host is then given.
        std::function<std::string(const fs::path& dir)> tamper;
        const char* reason;  // empty: the host connects
    };
    const Case cases[] = {
        {"the genuine bus", [](const fs::path& d) { return (d / "private/bus.sock").string(); },
         ""},
        {"folder of another user",
         [](const fs::path& d) {
             EXPECT_EQ(chown((d / "private").c_str(), kStranger, kStrangerGroup), 0);
             return (d / "private/bus.sock").string();
         },
         "belongs to user 65534, not to this user"},
        {"folder anyone may write",
         [](const fs::path& d) {
             EXPECT_EQ(chmod((d / "private").c_str(), 0777), 0);
             return (d / "private/bus.sock").string();
         },
         "other users may write to the folder"},
        {"folder its group may write",
         [](const fs::path& d) {
             EXPECT_EQ(chmod((d / "private").c_str(), 0770), 0);
             return (d / "private/bus.sock").string();
         },
         "(mode 0770"},
        {"a folder above it anyone may change",
         [](const fs::path& d) {
             EXPECT_EQ(chmod(d.c_str(), 0777), 0);
             return (d / "private/bus.sock").string();
         },
         "above it (mode 0777)"},
        {"socket of another user",
         [](const fs::path& d) {
             EXPECT_EQ(lchown((d / "private/bus.sock").c_str(), kStranger, kStrangerGroup), 0);
             return (d / "private/bus.sock").string();
         },
         "the socket belongs to user 65534"},
        {"a link to the socket",
         [](const fs::path& d) {
             fs::create_symlink(d / "private/bus.sock", d / "private/link.sock");
             return (d / "private/link.sock").string();
         },
         "it is a symbolic link"},
    };
    // Each case gets a fresh temporary tree and its own server, so one case's chown or chmod
    // cannot carry into the next.
    for (const Case& c : cases) {
        test::TempDir top;
        const fs::path dir = top.path() / "place";
        fs::create_directory(dir);
        // Mode 0755 keeps the place itself unwritable by others, so only the case that widens it
        // to 0777 trips the check on folders above.
        chmod(dir.c_str(), 0755);
        // The bus makes dir/private and listens before any tampering, so its own checks have
        // passed and any refusal must come from the host.
        ServerThread bus((dir / "private/bus.sock").string());
        ASSERT_TRUE(bus.listening()) << c.what;
        const std::string path = c.tamper(dir);
        const OpenResult result = OpenBus(path);
        // Only the genuine bus has no expected reason; it must open, which shows the refusals come
        // from the tampering and not the set-up.
        if (*c.reason == '\0') {
            EXPECT_TRUE(result.opened) << c.what << ": " << result.log;
            continue;
        }
        EXPECT_FALSE(result.opened) << c.what;
        EXPECT_EQ(result.error, bus::kErrorAccessDenied) << c.what;
        // Every refusal must show both as the access-denied code and as a log line naming the
        // exact path the host was given, then the case's reason.
        EXPECT_TRUE(Contains(result.log, "Bus: refusing the controller bus at " + path + ": "))
            << c.what << ": " << result.log;
        EXPECT_TRUE(Contains(result.log, c.reason)) << c.what << ": " << result.log;
    }
}

TEST(BusSocketSecurity, TheHostRefusesABusServedByAnotherUser) {
    SK_REQUIRE_ROOT();
    test::TempDir dir;
    const std::string path = (dir.path() / "bus.sock").string();
    // Our own socket in our own folder, but the process behind it is another user's.
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The pipe lets the parent wait until the child is listening; otherwise the host could connect
    // before listen and fail for the wrong reason.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // listen runs only after the child has become the stranger: on Linux the peer credentials
        // of a listening socket are those in effect at listen, which makes the bus look served by
        // user 65534.
        if (setresuid(kStranger, kStranger, kStranger) != 0 || listen(listener, 4) != 0) {
            _exit(1);
        }
        const char one = 1;
        [[maybe_unused]] const ssize_t told = write(ready[1], &one, 1);
        // The child accepts and reads without ever replying, until the parent kills it.
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                std::array<char, 64> packet;
                [[maybe_unused]] const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
            }
        }
    }
    // With the parent's write end closed, read returns 0 instead of blocking if the child exits
    // before writing, so the assertion fails rather than hangs.
    close(ready[1]);
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    close(ready[0]);
    const OpenResult result = OpenBus(path);
    // The child is killed and reaped before the expectations, so a failing check cannot leave it
    // running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(listener);
    EXPECT_FALSE(result.opened);
    EXPECT_EQ(result.error, bus::kErrorAccessDenied);
    EXPECT_TRUE(Contains(result.log, "it is served by user 65534, not by this user (0)"))
        << result.log;
}

TEST(BusSocketSecurity, TheBusRefusesToListenWhereAnotherUserCouldChangeThings) {
    SK_REQUIRE_ROOT();
    test::TempDir top;
    // Three folders, each unsafe in one way: strangers belongs to kStranger, open is writable by
    // all, and shared is writable by all while its inner folder is private, so only the folder
    // above is at fault.
    const fs::path strangers = top.path() / "strangers";
    fs::create_directory(strangers);
    ASSERT_EQ(chown(strangers.c_str(), kStranger, kStrangerGroup), 0);
    const fs::path open = top.path() / "open";
    fs::create_directory(open);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const fs::path shared = top.path() / "shared";
    fs::create_directories(shared / "inner");
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod((shared / "inner").c_str(), 0700), 0);
    // The process id keeps this name apart from other runs sharing /tmp.
    const std::string inTmp = "/tmp/skylark-bus-test-" + std::to_string(getpid()) + ".sock";

    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"folder of another user", (strangers / "bus.sock").string(),
         "belongs to user 65534, not to this user (0)"},
        {"folder anyone may write", (open / "bus.sock").string(),
         "other users may write to the folder"},
        {"straight in /tmp", inTmp, "other users may write to the folder /tmp (mode 1777"},
        {"a folder above anyone may change", (shared / "inner/bus.sock").string(),
         "other users may change the folder " + shared.string() + " above it"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        {
            // The inner scope destroys the server before stderr is read back, so anything logged
            // while stopping is captured too.
            ServerThread bus(c.path);
            EXPECT_FALSE(bus.listening()) << c.what;
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Contains(log, "skylark-bus: refusing to listen on " + c.path + ": "))
            << c.what << ": " << log;
        EXPECT_TRUE(Contains(log, c.reason)) << c.what << ": " << log;
        // A refused listen must leave no socket file behind.
        EXPECT_FALSE(fs::exists(c.path)) << c.what;
    }
}

// Needs no root: the bus must create the missing folder run itself, mode 0700 and owned by the
// effective user.
TEST(BusSocketSecurity, TheBusMakesItsOwnPrivateFolder) {
    test::TempDir top;
    const fs::path folder = top.path() / "run";
    ServerThread bus((folder / "bus.sock").string());
    ASSERT_TRUE(bus.listening());
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(OpenBus((folder / "bus.sock").string()).opened);
    // The default place is a folder of this user's, never a name straight in /tmp.
    const std::string fallback = "/tmp/skylark-bus-" + std::to_string(geteuid()) + "/bus.sock";
    // With the override removed, the /tmp fallback is expected only when XDG_RUNTIME_DIR is unset
    // or empty; otherwise that check is skipped.
    unsetenv("SK_BUS_SOCKET");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        EXPECT_EQ(BusSocketPath(), fallback);
    }
}

TEST(BusSocketSecurity, TheBusClosesTheDoorOnAClientOfAnotherUser) {
    SK_REQUIRE_ROOT();
    test::TempDir top;
    const fs::path folder = top.path() / "bus";
    const std::string path = (folder / "bus.sock").string();
    ServerThread bus(path);
    ASSERT_TRUE(bus.listening());
    // A permission mistake lets the stranger reach the socket: the user check still holds.
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    testing::internal::CaptureStderr();
    const int code = AsStranger([&] {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const sockaddr_un address = AddressOf(path);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return 2;  // could not even reach it
        }
        std::array<std::uint8_t, bus::kMaxRequestPacket> packet{};
        const std::uint8_t version[8] = {8, 0, 0, 0, 1, 0, 0, 0};
        const std::size_t length = bus::EncodeRequestPacket(bus::kCheckVersion, version, 0, packet);
        // MSG_NOSIGNAL makes a send on an already closed connection return an error instead of
        // raising SIGPIPE, which would end the child with 141, not 0.
        send(fd, packet.data(), length, MSG_NOSIGNAL);
        std::array<std::uint8_t, 64> reply{};
        // recv gives 0 on an orderly close and a negative value on an error such as a reset; both
        // count as no answer.
        const ssize_t received = recv(fd, reply.data(), reply.size(), 0);
        return received <= 0 ? 0 : 3;  // 0: closed without an answer
    });
    const std::string log = testing::internal::GetCapturedStderr();
    // 0 means the stranger connected and got no reply; 2, 3 or 100 would mean unreachable,
    // answered, or never became the stranger.
    EXPECT_EQ(code, 0);
    // No version request reached the service, so the connection was dropped before any request was
    // handled.
    EXPECT_EQ(bus.versionChecks(), 0u);
    EXPECT_TRUE(Contains(log,
                         "skylark-bus: refused a connection from user 65534 (this bus serves "
                         "user 0 only)"))
        << log;
    // This user still gets in.
    EXPECT_TRUE(OpenBus(path).opened);
}

}  // namespace
}  // namespace sk
