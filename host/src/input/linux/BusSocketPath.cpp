/*
 * Works out where the bus socket lives and checks that location. BusSocketPath picks a path from
 * the environment or a per-user fallback. PrivateSocketPath resolves the socket's folder and walks
 * from it up to the root, rejecting any folder another local user could alter. PeerUserId reads
 * the user id the kernel reports for a socket's peer.
 */
#include "input/linux/BusSocketPath.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sk {
namespace {

// Keeps the permission bits, including setuid, setgid and sticky, as four octal digits: a
// directory mode of 041777 becomes "1777". Eight bytes hold the four digits plus the terminator.
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool WritableByOthers(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

std::string BusSocketPath() {
    if (const char* path = std::getenv(kBusSocketVariable); path != nullptr && *path != '\0') {
        return path;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/skylark-bus.sock";
    }
    // A folder of our own, never a name straight in /tmp that another user could take first.
    return "/tmp/skylark-bus-" + std::to_string(geteuid()) + "/bus.sock";
}

std::optional<std::string> PrivateSocketPath(const std::string& socketPath, bool create,
                                             std::string& error) {
    const std::filesystem::path path(socketPath);
    if (socketPath.empty() || !path.has_filename()) {
        error = "no socket name in '" + socketPath + "'";
        return std::nullopt;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // Only the last folder is created; EEXIST is accepted because the ownership and mode checks
    // below decide whether an existing folder may be used.
    if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the folder " + folder.string() + " (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        error = "the folder " + folder.string() + " cannot be used (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    const uid_t me = geteuid();
    struct stat info {};
    if (stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = std::string(resolved) + " is not a folder";
        return std::nullopt;
    }
    if (info.st_uid != me) {
        error = "the folder " + std::string(resolved) + " belongs to user " +
                std::to_string(info.st_uid) + ", not to this user (" + std::to_string(me) + ")";
        return std::nullopt;
    }
    if (WritableByOthers(info.st_mode)) {
        error = "other users may write to the folder " + std::string(resolved) + " (mode " +
                ModeText(info.st_mode) + "; it must be private, e.g. 0700)";
        return std::nullopt;
    }
    // Starts at the parent of the resolved folder. Root-owned folders pass, and a folder writable
    // by others passes only when it has the sticky bit, which is how /tmp qualifies.
    for (std::filesystem::path above = std::filesystem::path(resolved).parent_path();;
         above = above.parent_path()) {
        if (stat(above.c_str(), &info) != 0) {
            error = "the folder " + above.string() + " cannot be checked (" + std::strerror(errno) +
                    ")";
            return std::nullopt;
        }
        if (info.st_uid != me && info.st_uid != 0) {
            error = "the folder " + above.string() + " above it belongs to user " +
                    std::to_string(info.st_uid);
            return std::nullopt;
        }
        if (WritableByOthers(info.st_mode) && (info.st_mode & S_ISVTX) == 0) {
            error = "other users may change the folder " + above.string() + " above it (mode " +
                    ModeText(info.st_mode) + ")";
            return std::nullopt;
        }
        // The root is its own parent, so this stops the walk right after / has been checked.
        if (above == above.root_path()) {
            break;
        }
    }
    // Joins the file name to the link-free folder.
    return (std::filesystem::path(resolved) / path.filename()).string();
}

std::optional<uid_t> PeerUserId(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // A failed call or a short answer gives nothing rather than a partly filled uid.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials.uid;
}

}  // namespace sk
