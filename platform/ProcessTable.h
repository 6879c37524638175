// Public header of krframework.
// Stands in for EnumProcesses, OpenProcess, EnumProcessModules, GetModuleBaseNameA and
// GetExitCodeProcess: the process list and each process's program name come from /proc.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
    int pid;
    std::string baseName;  // file name of the program (/proc/<pid>/exe), " (deleted)" dropped
};

enum class ProcessState { Gone, Zombie, Running };

// Processes of the caller's own user, the caller itself left out, that are not zombies and whose
// program file can be read; entries that vanish or cannot be read while scanning are skipped.
std::vector<ProcessEntry> listOwnProcesses();
// The program's base name of a process; nullopt when its /proc/<pid>/exe cannot be read.
std::optional<std::string> exeBaseName(int pid);
// Gone when /proc/<pid> does not exist; Zombie for an ended, not yet collected process (Z or X).
ProcessState processState(int pid);

}  // namespace platform
