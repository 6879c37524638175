#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "StoreTestUtil.h"
#include "store/Gdbm.h"

using namespace zaduviriv::store;
using storetest::d;
using storetest::fetchString;
using storetest::TempDir;

namespace {

// Operation i of the child: mostly inserts of new keys, every fifth a replace of an older key
// with a value of another length (so space is freed and reused while buckets split).
struct Op {
    std::string key;
    std::string value;
};

Op opAt(int i) {
    if (i % 5 == 4) {
        return Op{"crash" + std::to_string(i / 2), "replaced" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'r')};
    }
    return Op{"crash" + std::to_string(i), std::string(static_cast<std::size_t>(100 + (i * 37) % 400), static_cast<char>('a' + i % 26))};
}

// Runs in the child: stores ops from `first` on and reports each one that returned.
[[noreturn]] void childLoop(const std::string& path, int flags, int first, int ackFd) {
    GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, flags, 0664, nullptr);
    if (dbf == nullptr) ::_exit(2);
    for (int i = first;; ++i) {
        const Op op = opAt(i);
        if (gdbm_store(dbf, d(op.key), d(op.value), kStoreReplace) != 0) ::_exit(3);
        const std::int32_t done = i;
        if (::write(ackFd, &done, sizeof done) != sizeof done) ::_exit(4);
    }
}

// Starts a child that stores from `first` on, kills it with SIGKILL after `acks` stores have
// returned, and gives the last op that surely returned.
int crashAfter(const std::string& path, int flags, int first, int acks) {
    int fds[2];
    if (::pipe(fds) != 0) return -2;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        childLoop(path, flags, first, fds[1]);
    }
    ::close(fds[1]);
    int last = first - 1;
    std::int32_t done;
    while (last < first + acks - 1) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;  // bounded even if the child stalls
        if (::read(fds[0], &done, sizeof done) != sizeof done) break;
        last = done;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acknowledgements written before the kill landed still count.
    while (::read(fds[0], &done, sizeof done) == sizeof done) last = done;
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended early: " << status;
    return last;
}

void expectStoresUpTo(const std::string& path, int last) {
    GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, kOpenWriter, 0664, nullptr);
    ASSERT_NE(dbf, nullptr) << "error " << gdbm_last_error();
    std::map<std::string, std::string> model;
    for (int i = 0; i <= last; ++i) {
        Op op = opAt(i);
        model[op.key] = op.value;
    }
    // The op in flight at the kill may or may not have landed; its key holds one of both values.
    const Op inFlight = opAt(last + 1);
    for (const auto& [key, value] : model) {
        bool found = false;
        const std::string got = fetchString(dbf, key, &found);
        ASSERT_TRUE(found) << key;
        if (key == inFlight.key && got == inFlight.value) continue;
        ASSERT_EQ(got, value) << key;
    }
    gdbm_close(dbf);
}

class GdbmCrashTest : public ::testing::TestWithParam<int> {};

// A writer killed at a random moment: the file opens and holds every store that had returned.
TEST_P(GdbmCrashTest, KilledWriterLosesNoReturnedStore) {
    const int flags = GetParam();
    const bool sync = (flags & kOpenSync) != 0;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TempDir dir;
    const std::string path = dir.file("crash.dat");

    const int acks = sync ? 30 + static_cast<int>(rng() % 300) : 500 + static_cast<int>(rng() % 20000);
    const int last = crashAfter(path, flags, 0, acks);
    ASSERT_GE(last, acks - 1);
    expectStoresUpTo(path, last);
}

// A writer killed inside a batch that replaces, deletes and adds records: no write of the batch
// lands on a record that the file on disk still names, so every record stored before the batch
// opens whole (with its old value, or its new one where the batch's bucket was written). With the
// parameter, the batches append their small records at the file's end.
class GdbmBatchCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(GdbmBatchCrashTest, KillInsideABatchKeepsTheRecordsBeforeIt) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const std::string path = dir.file("batch.dat");
    auto before = [](int i) { return std::string(static_cast<std::size_t>(200 + (i * 53) % 900), static_cast<char>('a' + i % 26)); };
    auto during = [](int i) { return "new" + std::to_string(i) + std::string(static_cast<std::size_t>(50 + (i * 31) % 1500), 'n'); };
    const int kept = 400;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, kOpenWrCreat | kOpenSync, 0664, nullptr);
        if (dbf == nullptr) ::_exit(2);
        if (GetParam()) gdbm_append_small(dbf, 1024);
        for (int i = 0; i < kept; ++i) {
            if (gdbm_store(dbf, d("old" + std::to_string(i)), d(before(i)), kStoreReplace) != 0) ::_exit(3);
        }
        // Two batches: the second may reuse what the first freed.
        for (int round = 0; round < 2; ++round) {
            gdbm_begin_batch(dbf);
            for (int i = 0; i < kept; i += 2) {
                if (gdbm_store(dbf, d("old" + std::to_string(i)), d(during(i + round)), kStoreReplace) != 0) ::_exit(4);
                if (round == 1 && i % 6 == 0 && gdbm_delete(dbf, d("old" + std::to_string(i + 1))) != 0) ::_exit(5);
            }
            if (round == 1) {
                if (::write(fds[1], "x", 1) != 1) ::_exit(6);
                // New records after the frees, until the kill.
                for (int i = 0;; ++i) {
                    if (gdbm_store(dbf, d("add" + std::to_string(i)), d(before(i)), kStoreReplace) != 0) ::_exit(7);
                }
            }
            gdbm_end_batch(dbf);
            ::fsync(gdbm_fdesc(dbf));
        }
        ::_exit(8);
    }
    ::close(fds[1]);
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::usleep(static_cast<useconds_t>(std::mt19937(seed)() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early: " << status;

    GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, kOpenWriter, 0664, nullptr);
    ASSERT_NE(dbf, nullptr) << "error " << gdbm_last_error();
    for (int i = 0; i < kept; ++i) {
        bool found = false;
        const std::string got = fetchString(dbf, "old" + std::to_string(i), &found);
        // The first batch was flushed whole; the second one's replaces and deletes may or may
        // not show.
        std::string expected = i % 2 == 0 ? during(i) : before(i);
        if (i % 2 == 0 && got == during(i + 1)) expected = during(i + 1);
        if (i % 6 == 1 && !found) continue;
        ASSERT_TRUE(found) << i;
        ASSERT_EQ(got, expected) << i;
    }
    gdbm_close(dbf);
}

INSTANTIATE_TEST_SUITE_P(Space, GdbmBatchCrashTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SmallAppended") : std::string("FreeSpaceReused");
                         });

INSTANTIATE_TEST_SUITE_P(Flags, GdbmCrashTest, ::testing::Values(kOpenWrCreat | kOpenSync, kOpenWrCreat),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return (info.param & kOpenSync) ? std::string("Sync") : std::string("Fast");
                         });

}  // namespace
