// A released trader client leaves nothing behind: logged in, initialised, its instrument books'
// quotes subscribed at a live quote client, then shut down and dropped as the trade user does it.
// It is freed, and with it its I/O service (an epoll, an eventfd and a timerfd) and its thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>

#include <boost/signals2/connection.hpp>

#include "FakeQuoter.h"
#include "LoginKit.h"

namespace {

using namespace loginkit;

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n;
}

// The binary's one platform with a fake quoter: the first useFakeQuoters call fixes the set.
int quotedPlatform() {
    static const int platform = newPlatform();
    return platform;
}

class ClientReleaseTest : public LoginTest {
protected:
    void SetUp() override {
        platform = quotedPlatform();
        quoter = fakes::useFakeQuoters({platform}).at(platform);
        feedCenter(platform, dayInstruments());
        scriptDay(host);
    }

    // One session's life of the client: login, initialisation, a quote through its books, release.
    void cycle() {
        makeLive();
        loginReady();
        ASSERT_TRUE(nettest::waitUntil([&] { return quoter->subscription("rb2501").has_value(); }));
        const int64_t seq = quoter->subscription("rb2501")->seq;
        // The quote is waited for where it lands, so that no quote is still being read on the
        // quote client's thread when the test (and the binary) ends.
        std::atomic<bool> priced{false};
        boost::signals2::scoped_connection priceSeen =
            client->sigPrice.connect([&priced](const zaduviriv::CFtPriceData&) { priced = true; });
        bson::BSONObjBuilder c;
        c.append("LastPrice", 3501.0);
        ASSERT_TRUE(quoter->streamQuote(seq, "rb2501", c.obj()));
        ASSERT_TRUE(nettest::waitUntil([&] { return priced.load(); }));
        priceSeen.disconnect();

        std::weak_ptr<CTraderClient> weak = client;
        client->shutdown();
        client.reset();
        EXPECT_TRUE(nettest::waitUntil([&] { return weak.expired(); }, 5s)) << "still held " << weak.use_count();
        // The books' quote subscription went with them.
        EXPECT_TRUE(nettest::waitUntil([&] { return !quoter->requests("unsubscribe").empty(); }));
        quoter->clear();
        recorder.clear();
    }

    fakes::FakeQuoter* quoter = nullptr;
};

TEST_F(ClientReleaseTest, ReleasedClientsGoWithTheirDescriptors) {
    // The first cycle opens what the process keeps (store files, the quote link's buffers).
    cycle();
    ASSERT_TRUE(nettest::waitUntil([&] { return host.connections() == 0; }));
    const size_t before = openDescriptors();
    for (int i = 0; i < 3; ++i) cycle();
    ASSERT_TRUE(nettest::waitUntil([&] { return host.connections() == 0; }));
    EXPECT_TRUE(nettest::waitUntil([&] { return openDescriptors() <= before; }, 5s))
        << before << " -> " << openDescriptors();
}

}  // namespace
