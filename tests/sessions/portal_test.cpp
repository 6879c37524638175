#include <algorithm>
#include <string>
#include <thread>

#include "SessionFixture.h"
#include "TraderClient/TraderClientManager.h"
#include "TraderTestAccess.h"

namespace {

using namespace sessiontest;

// What the log gained until it holds text (false after the limit).
bool logShows(logtest::Tail& log, std::string& seen, const std::string& text) {
    return waitUntil([&] {
        seen += log.next();
        return seen.find(text) != std::string::npos;
    });
}

class StartOrder : public ServiceTest, public ::testing::WithParamInterface<bool> {};

// Neither the task flow nor one of the quote and proxy steps releases the portal: a client that
// connects early is taken in only after the second of them, whichever it is.
TEST_P(StartOrder, NothingIsAcceptedBeforeTheQuoteAndProxyStepsHaveBothRun) {
    const bool quotesFirst = GetParam();
    logtest::Tail log("std.log");
    holdQuotes = true;
    sessionrec::holdProxyStart();
    startService();
    Client early(port());

    std::string seen;
    const char* const firstLine = quotesFirst ? "QUOTE clients ready." : "ProxyManager ready.";
    const char* const secondLine = quotesFirst ? "ProxyManager ready." : "QUOTE clients ready.";
    if (quotesFirst) quotes->release(); else sessionrec::releaseProxyStart();
    ASSERT_TRUE(logShows(log, seen, firstLine));
    // Many polls of the start thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    seen += log.next();
    EXPECT_LT(seen.find("zaduviriv center : TaskFlow ready."), seen.find(firstLine));
    EXPECT_EQ(std::string::npos, seen.find("portal begin to run"));
    EXPECT_EQ(std::string::npos, seen.find("connected."));

    if (quotesFirst) sessionrec::releaseProxyStart(); else quotes->release();
    ASSERT_TRUE(logShows(log, seen, "INFO|Client " + early.address() + " connected.\n"));
    EXPECT_LT(seen.find(secondLine), seen.find("ZADuviriv portal begin to run."));
    EXPECT_LT(seen.find("ZADuviriv portal begin to run."), seen.find("|Client "));
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, StartOrder, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "QuotesFirst" : "ProxyFirst"; });

// The configuration reaches the managers: every platform's quoter and broker address, the
// account-server hosts and port.
TEST_F(ServiceTest, ConfigurationReachesTheManagers) {
    startService();
    const auto calls = sessionrec::calls();
    EXPECT_EQ(zaduviriv::TraderTestAccess::brokerAddress(*zaduviriv::CTraderClientManager::instance(), 1),
              "127.0.0.1:9");
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "proxy.setRemote(127.0.0.1;127.0.0.2, 55301)"));
    EXPECT_TRUE(waitUntil([&] { return quotes->connectedCount() == 1; }));
}

// A port above 65535 listens on its low 16 bits; portal_thread 4 runs four I/O threads at once,
// each with a service of its own.
TEST_F(ServiceTest, PortIsNarrowedAndPortalThreadsRunTogether) {
    const uint16_t free = freePort();
    startService(R"(ip="127.0.0.1" port=")" + std::to_string(65536 + free) + R"(" portal_thread="4")");
    EXPECT_EQ(free, port());
    Client client(free);
    client.send("proxy", json(R"({"function": "login", "param": {}})"), 3);
    EXPECT_TRUE(waitUntil([&] {
        const auto calls = sessionrec::calls();
        return std::find(calls.begin(), calls.end(), "proxy.onRequest(login, 3)") != calls.end();
    }));
    EXPECT_TRUE(portal->ioThreadsMeet(4));
}

}  // namespace
