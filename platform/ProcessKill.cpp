/*
 * Sends SIGKILL, refusing pids that kill would read as groups.
 */
#include "platform/ProcessKill.h"

#include <signal.h>

namespace platform {

bool killProcess(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace platform
