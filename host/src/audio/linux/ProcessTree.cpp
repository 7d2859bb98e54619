#include "audio/linux/ProcessTree.h"

#include <fstream>
#include <sstream>
#include <string>

namespace sk {
namespace {

// Fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// contain spaces and parentheses: "<pid> (<comm>) <state> <ppid> ...".
struct StatFields {
    char state = '?';
    uint32_t parent = 0;
};

std::optional<StatFields> ReadStat(uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) {
        return std::nullopt;
    }
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(nameEnd + 1));
    StatFields fields;
    long long parent = -1;
    if (!(rest >> fields.state >> parent) || parent < 0) {
        return std::nullopt;
    }
    fields.parent = static_cast<uint32_t>(parent);
    return fields;
}

// Deeper than any real process tree; stops a walk through a corrupt or changing table.
constexpr int kMaxTreeDepth = 4096;

}  // namespace

bool ProcessIsAlive(uint32_t pid) {
    const std::optional<StatFields> fields = ReadStat(pid);
    return fields && fields->state != 'Z' && fields->state != 'X';
}

std::optional<uint32_t> ParentProcessOf(uint32_t pid) {
    const std::optional<StatFields> fields = ReadStat(pid);
    if (!fields) {
        return std::nullopt;
    }
    return fields->parent;
}

bool IsInProcessTree(uint32_t pid, uint32_t ancestor) {
    if (pid == 0 || ancestor == 0) {
        return false;
    }
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        if (pid == ancestor) {
            return true;
        }
        const std::optional<uint32_t> parent = ParentProcessOf(pid);
        if (!parent || *parent == 0 || *parent == pid) {
            return false;
        }
        pid = *parent;
    }
    return false;
}

}  // namespace sk
