#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "StoreTestUtil.h"
#include "platform/FileLock.h"
#include "store/Gdbm.h"

using namespace zaduviriv::store;
using storetest::d;
using storetest::fetchString;
using storetest::TempDir;

namespace {

// A second writer waits for the first one's lock and then sees its records; readers share.
TEST(GdbmLockTest, SecondWriterWaitsForTheLock) {
    TempDir dir;
    const std::string path = dir.file("locked.dat");
    GDBM_FILE first = gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr);
    ASSERT_NE(first, nullptr);

    std::atomic<bool> opened{false};
    auto second = std::async(std::launch::async, [&] {
        GDBM_FILE dbf = gdbm_open(path.c_str(), 2048, 0x22, 0664, nullptr);
        opened = true;
        std::string seen = dbf != nullptr ? fetchString(dbf, "written") : "open failed";
        if (dbf != nullptr) gdbm_close(dbf);
        return seen;
    });
    // Not a timing assertion: the open must still be waiting whatever the delay.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(opened);
    ASSERT_EQ(gdbm_store(first, d("written"), d("before release"), kStoreReplace), 0);
    gdbm_close(first);
    EXPECT_EQ(second.get(), "before release");

    GDBM_FILE reader1 = gdbm_open(path.c_str(), 0, kOpenReader, 0, nullptr);
    GDBM_FILE reader2 = gdbm_open(path.c_str(), 0, kOpenReader, 0, nullptr);
    ASSERT_NE(reader1, nullptr);
    ASSERT_NE(reader2, nullptr);
    EXPECT_EQ(fetchString(reader2, "written"), "before release");
    // A writer is kept out while readers hold the file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(platform::tryLockWholeFile(fd, true));
    gdbm_close(reader1);
    gdbm_close(reader2);
    EXPECT_TRUE(platform::tryLockWholeFile(fd, true));
    ::close(fd);
}

}  // namespace
