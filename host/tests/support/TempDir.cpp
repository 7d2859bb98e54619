/*
 * Creates a uniquely named folder with mkdtemp under the system temporary directory and removes
 * it, with its contents, on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace sk::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sk-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, which then holds the folder's name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& relative,
                                     const std::string& content) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

}  // namespace sk::test
