/*
 * Starts, finds, kills and reaps processes by passing each request to the platform layer, and
 * splits an epoch second into date and time numbers. The free functions do the work and keep no
 * state between calls. The class at the end only forwards to them, so a caller holding the
 * interface gets the same behaviour as one calling the functions directly.
 */
#include "daemon/ProcessFunctions.h"

#include <ctime>

#include "platform/CommandLine.h"
#include "platform/ProcessKill.h"
#include "platform/ProcessSpawn.h"
#include "platform/ProcessTable.h"
#include "platform/TimeConv.h"
#include "utils/PathUtils.h"

namespace kr::daemon {

int startProcess(const std::string& path, const std::string& args) {
    // The parameter text was quoted whole unless it began with a quote itself.
    const std::vector<std::string> argv =
        !args.empty() && args.front() == '"' ? platform::splitCommandLine(args) : std::vector<std::string>{args};
    return platform::spawnProcess(path, argv, utils::getDirName(path));
}

void killProcessesByName(const std::string& name) {
    for (const auto& p : platform::listOwnProcesses())
        if (p.baseName == name) platform::killProcess(p.pid);
}

// The name is compared as well as the id because the system may give an ended process's id to
// another program.
bool isProcessAlive(int pid, const std::string& name) {
    if (platform::processState(pid) != platform::ProcessState::Running) return false;
    const auto base = platform::exeBaseName(pid);
    return !base || *base == name;
}

bool isProcessRunning(const std::string& name) {
    for (const auto& p : platform::listOwnProcesses())
        if (p.baseName == name) return true;
    return false;
}

void reapChildren() { platform::reapChildren(); }

// Time 0 becomes 08:00:00 on 1 January 1970, so date is 19700101 and timeOfDay is 80000, without a
// leading zero. A time that cannot be converted sets both to 0.
void splitDateTime(std::int64_t time, int& date, int& timeOfDay) {
    std::tm tm{};
    if (!platform::gmtime64(time + 28800, tm)) {
        date = 0;
        timeOfDay = 0;
        return;
    }
    date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    timeOfDay = tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
}

namespace {

class SystemProcessControl : public IProcessControl {
public:
    int startProcess(const std::string& path, const std::string& args) override {
        // The namespace qualifier matters: inside the class the bare name finds the member, which
        // would call itself without end.
        return daemon::startProcess(path, args);
    }
    void killProcessesByName(const std::string& name) override { daemon::killProcessesByName(name); }
    bool isProcessAlive(int pid, const std::string& name) override { return daemon::isProcessAlive(pid, name); }
    bool isProcessRunning(const std::string& name) override { return daemon::isProcessRunning(name); }
    void reapChildren() override { daemon::reapChildren(); }
};

}  // namespace

std::shared_ptr<IProcessControl> systemProcessControl() { return std::make_shared<SystemProcessControl>(); }

}  // namespace kr::daemon
