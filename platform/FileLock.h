// Public header of krframework.
// Whole-file locks of the store files (flock).
#pragma once

namespace platform {

// Stands in for LockFileEx/UnlockFileEx over a whole file (offset 0, largest length).

// Locks the whole file of fd, exclusive for a writer, shared for a reader, waiting until it is
// granted. False (errno set) when the lock is refused. The lock belongs to the open file (flock),
// so closing another descriptor of the same file does not drop it.
bool lockWholeFile(int fd, bool exclusive);
// Same without waiting: false (errno EWOULDBLOCK) while another holder keeps it.
bool tryLockWholeFile(int fd, bool exclusive);
bool unlockWholeFile(int fd);

}  // namespace platform
