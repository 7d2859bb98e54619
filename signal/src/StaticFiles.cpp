/*
 * Maps request targets to files under the web folder, reads them whole into memory together with a
 * content type, and finds the default web folder. A target first goes through RelativeFile, which
 * names the three page routes directly and checks every other path segment by segment, before Find
 * touches the disk.
 */
#include "StaticFiles.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace sk {
namespace {

// Pages bigger than this are not ours.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

std::string ContentType(const std::filesystem::path& file) {
    // Matching is case-sensitive and on the last extension only: "app.JS" is served as
    // application/octet-stream.
    const std::string ext = file.extension().string();
    if (ext == ".html")
        return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs")
        return "text/javascript; charset=utf-8";
    if (ext == ".css")
        return "text/css; charset=utf-8";
    if (ext == ".json")
        return "application/json";
    if (ext == ".svg")
        return "image/svg+xml";
    if (ext == ".png")
        return "image/png";
    if (ext == ".ico")
        return "image/x-icon";
    if (ext == ".webmanifest")
        return "application/manifest+json";
    return "application/octet-stream";
}

bool SafeSegment(std::string_view segment) {
    // A leading dot rules out ".", ".." and hidden files; since '%' is not allowed, encoded
    // escapes such as %2e never get through.
    if (segment.empty() || segment.front() == '.') {
        return false;
    }
    for (char c : segment) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The file a path names, relative to the web folder; empty when it is not a safe name.
std::string RelativeFile(std::string_view path) {
    if (path == "/" || path == "/index.html")
        return "index.html";
    if (path == "/host" || path == "/host/")
        return "host.html";
    // Any path under /join/ serves the player page whatever follows, for example /join/AB12/x.
    if (path.starts_with("/join/"))
        return "player.html";
    if (path.empty() || path.front() != '/')
        return "";
    std::string relative;
    std::string_view rest = path.substr(1);
    // Each segment between slashes must pass, so "/a//b" and a trailing "/css/" fail on the empty
    // segment, and "/a/../b" fails on "..".
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!SafeSegment(segment)) {
            return "";
        }
        relative.append(segment);
        if (slash == std::string_view::npos) {
            break;
        }
        relative.push_back('/');
        rest = rest.substr(slash + 1);
    }
    return relative;
}

}  // namespace

std::optional<StaticFiles::File> StaticFiles::Find(std::string_view target) const {
    // The query and fragment are cut first: "/host?code=1" serves host.html.
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    const std::string relative = RelativeFile(path);
    if (relative.empty()) {
        return std::nullopt;
    }
    const std::filesystem::path file = root_ / relative;
    std::error_code error;
    // Directories and other non-regular files give nothing, as do files over 4 MiB and any
    // filesystem error.
    if (!std::filesystem::is_regular_file(file, error) ||
        std::filesystem::file_size(file, error) > kMaxFileBytes || error) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream body;
    body << in.rdbuf();
    return File{body.str(), ContentType(file)};
}

std::filesystem::path DefaultWebDir(const std::filesystem::path& executable) {
    const std::filesystem::path dir = executable.parent_path();
    // Candidates are tried in order; the first folder holding player.html wins and is returned in
    // canonical form, and when none does the result is an empty path.
    std::vector<std::filesystem::path> candidates = {dir / "web",
                                                     dir / ".." / "share" / "skylark" / "web"};
#ifdef SK_SIGNAL_SOURCE_WEB_DIR
    candidates.emplace_back(SK_SIGNAL_SOURCE_WEB_DIR);
#endif
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate / "player.html", error)) {
            return std::filesystem::weakly_canonical(candidate, error);
        }
    }
    return {};
}

}  // namespace sk
