// Public header of krframework.
// Stands in for TerminateProcess: ends a process at once with SIGKILL.
#pragma once

namespace platform {

// False when the process does not exist or may not be signalled.
bool killProcess(int pid);

}  // namespace platform
