#include "platform/ProcessSpawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

extern char** environ;

namespace platform {

int spawnProcess(const std::string& path, const std::vector<std::string>& args, const std::string& workDir) {
    std::error_code ec;
    // Absolute before the child changes folder, so the path names the file the caller meant.
    const std::string file = std::filesystem::absolute(path, ec).string();
    if (ec || file.empty()) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(file);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (or chdir) as the result and collects the failed child itself.
    const int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? static_cast<int>(pid) : -1;
}

int reapChildren() {
    int count = 0;
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) ++count;
    return count;
}

}  // namespace platform
