// Public header of krframework.
// Stands in for ShellExecuteExA (with SEE_MASK_NOCLOSEPROCESS), GetProcessId and CloseHandle:
// starts a program file directly with posix_spawn, never through a shell or a PATH search. On
// Windows an ended process needs no collecting; here ended children are reaped with waitpid.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts the program file at `path` (made absolute) with the given arguments (argv[0] is the path)
// in the working folder `workDir` (the caller's when empty), with the caller's environment, every
// descriptor above 2 closed, every signal at its default and none blocked. The new process id, or
// -1 when the file cannot be run.
int spawnProcess(const std::string& path, const std::vector<std::string>& args, const std::string& workDir);

// Collects every child that has ended (waitpid(-1, WNOHANG)); the number collected.
int reapChildren();

}  // namespace platform
