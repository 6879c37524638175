// Public header of krdaemon.
// The daemon's process functions over the platform layer, and the clock helper of its daily reset.
// Public to the daemon's users (its tests fake the interface).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kr::daemon {

// Starts the program file at path from its own folder. Parameter text that does not begin with a
// double quote is one argument (an empty text one empty argument); otherwise it is split the way
// a Windows program splits its command line. The process id, or -1 when it cannot be started.
int startProcess(const std::string& path, const std::string& args);
// Kills (SIGKILL) every process of the daemon's user, the daemon left out, whose program file's
// base name equals name exactly (case-sensitive).
void killProcessesByName(const std::string& name);
// The process exists, has not ended, and runs a program of that base name (also true when its
// program file cannot be read).
bool isProcessAlive(int pid, const std::string& name);
// Some process of the daemon's user other than the daemon runs a program of that base name.
bool isProcessRunning(const std::string& name);
// Collects ended children: an uncollected child would otherwise stay in the process table.
void reapChildren();
// China time (UTC+8) of an epoch second as date YYYYMMDD and time of day hhmmss; 64-bit.
void splitDateTime(std::int64_t time, int& date, int& timeOfDay);

// The process functions behind one interface, so the server can be driven by a fake in tests.
class IProcessControl {
public:
    virtual ~IProcessControl() = default;
    virtual int startProcess(const std::string& path, const std::string& args) = 0;
    virtual void killProcessesByName(const std::string& name) = 0;
    virtual bool isProcessAlive(int pid, const std::string& name) = 0;
    virtual bool isProcessRunning(const std::string& name) = 0;
    virtual void reapChildren() = 0;
};

// The functions above.
std::shared_ptr<IProcessControl> systemProcessControl();

}  // namespace kr::daemon
