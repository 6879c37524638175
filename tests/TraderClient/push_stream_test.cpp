// The "subscribe" stream against the fake broker host: its pushes reach the client's handler on
// the client's thread, under the client lock.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "FakeBrokerHost.h"
#include "InstrumentTestKit.h"

namespace {

using namespace instrumentkit;
using brokertest::FakeBrokerHost;

TEST(PushStreamTest, PushesOnTheSubscribeStreamReachTheHandlerUnderTheLock) {
    FakeBrokerHost host;
    const int platform = newPlatform();
    feedCenter(platform, {instrument("rb2501", "rb")});
    ClientPtr client = makeClient(platform, kDay, host.address());
    // Guards the texts and the flag, which the handler writes on the client's thread while the
    // test polls them.
    std::mutex mutex;
    std::vector<std::string> texts;
    // Starts true and can only fall, so a single signal fired without the lock fails the test.
    bool locked = true;
    client->sigMessage.connect([&](const zaduviriv::CAccountInfo&, const std::string& text) {
        // Another thread cannot take the lock while the signal fires.
        const bool free = std::async(std::launch::async, [&] {
                              // The try has to come from another thread: on the owning one it
                              // would succeed with a recursive mutex and be undefined with a plain
                              // one.
                              const bool taken = client->clientLock().try_lock();
                              if (taken) client->clientLock().unlock();
                              return taken;
                          }).get();
        std::lock_guard<std::mutex> lock(mutex);
        locked = locked && !free;
        texts.push_back(text);
    });
    goLive(client, platform);
    Access::subscribe(client);
    ASSERT_TRUE(host.waitForSubscriptions(1));

    // The empty notice goes first on the same stream. Once "abc" has arrived the empty one has
    // been handled too, so a single text proves that it raised no message.
    bson::BSONObjBuilder empty;
    empty.append("SendTime", "09:00:00");
    empty.append("FieldContent", "");
    host.push(9, empty.obj());
    bson::BSONObjBuilder notice;
    notice.append("SendTime", "10:00:00");
    notice.append("FieldContent", "abc");
    host.push(9, notice.obj());
    ASSERT_TRUE(nettest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !texts.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(texts, std::vector<std::string>{"10:00:00,abc"});
        EXPECT_TRUE(locked);
    }
    finish(client);
}

}  // namespace
