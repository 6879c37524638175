/*
 * Reads process facts from /proc afresh on each call and keeps nothing between calls. The listing
 * walks the numeric folder names, filters by owner, then by state, and last resolves the program
 * name, using the same two lookups that callers can use alone. A process may end between these
 * steps, so a failed lookup drops that entry and the scan goes on.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

const std::string kDeleted = " (deleted)";

std::string procPath(int pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

std::optional<std::string> exeBaseName(int pid) {
    char buffer[4096];
    const ssize_t len = ::readlink(procPath(pid, "exe").c_str(), buffer, sizeof buffer);
    // readlink cuts silently, so a result that fills the buffer counts as unreadable.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof buffer) return std::nullopt;
    std::string path(buffer, static_cast<size_t>(len));
    // A program file replaced or removed while it runs keeps its old name with this suffix.
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ProcessState processState(int pid) {
    if (pid <= 0) return ProcessState::Gone;
    std::ifstream in(procPath(pid, "stat"));
    if (!in) return ProcessState::Gone;
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "pid (comm) S ...": the name may hold blanks and parentheses, so the state follows the last ')'.
    const size_t close = stat.rfind(')');
    // In "7 (a) b) S 1" the last ')' is at index 7 and the state at 9; a text too short for that
    // counts as Gone.
    if (close == std::string::npos || close + 2 >= stat.size()) return ProcessState::Gone;
    const char state = stat[close + 2];
    // Every other letter, such as T for a stopped process, counts as Running.
    return state == 'Z' || state == 'X' ? ProcessState::Zombie : ProcessState::Running;
}

std::vector<ProcessEntry> listOwnProcesses() {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    const uid_t me = ::geteuid();
    const int self = static_cast<int>(::getpid());
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // /proc also holds entries that are not processes, such as meminfo.
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const int pid = std::atoi(name);
        if (pid <= 0 || pid == self) continue;
        struct stat st;
        if (::stat(("/proc/" + std::string(name)).c_str(), &st) != 0 || st.st_uid != me) continue;
        if (processState(pid) != ProcessState::Running) continue;
        auto base = exeBaseName(pid);
        if (!base) continue;
        out.push_back({pid, std::move(*base)});
    }
    ::closedir(dir);
    return out;
}

}  // namespace platform
