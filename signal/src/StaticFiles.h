#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sk {

// The pages and their files, read from one folder. Only plain names below that folder are
// served: no "..", no hidden files, no directory listings.
//
// Thread safety: const after construction; Find reads the disk on each call.
class StaticFiles {
  public:
    struct File {
        std::string body;
        std::string contentType;
    };

    explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

    // The file for a request target ("/join/abc?x=1" -> player.html), or nothing.
    std::optional<File> Find(std::string_view target) const;

    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

// Where the pages are when no folder is given: "web" beside the program, in ../share/skylark
// beside it, or in the source tree the program was built from. Empty when none exists.
std::filesystem::path DefaultWebDir(const std::filesystem::path& executable);

}  // namespace sk
