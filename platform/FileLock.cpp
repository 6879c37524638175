/*
 * Takes and releases whole-file flock locks, through one helper that repeats a call interrupted by
 * a signal.
 */
#include "platform/FileLock.h"

#include <sys/file.h>

#include <cerrno>

namespace platform {

namespace {

bool flockRetrying(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return true;
        // Any other error ends the loop with flock's errno left for the caller.
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool lockWholeFile(int fd, bool exclusive) {
    return flockRetrying(fd, exclusive ? LOCK_EX : LOCK_SH);
}

bool tryLockWholeFile(int fd, bool exclusive) {
    return flockRetrying(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
}

bool unlockWholeFile(int fd) {
    return flockRetrying(fd, LOCK_UN);
}

}  // namespace platform
