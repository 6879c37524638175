// The futures module with fake clients and a fake manager; its services are run by hand.
#include <gtest/gtest.h>

#include "FuvssTestUtil.h"
#include "QuoterTestUtil.h"
#include "VssManager.h"
#include "fuvss/FutureVss.h"
#include "fuvss/TickInbox.h"

namespace {

using mdquoter::CTPConnInfo;
using mdquoter::fuvss::FutureClient;
using mdquoter::fuvss::FutureVss;

// Records what the module hands to the hub.
class FakeManager : public mdquoter::IVssManager {
public:
    // The int argument is ignored; messages are kept in the order they arrive, and taken() relies
    // on that order to read on from where it stopped.
    void onData(const bson::BSONObj& message, int) override { published.push_back(message); }
    // The connection is not looked at, so the tests pass nullptr for it. The sequence number is
    // kept beside the message so that a test can check that it came back unchanged.
    bool sendResponse(const bson::BSONObj& message, int64_t seq, const net::NetConnectionPtr&) override {
        responses.emplace_back(message, seq);
        return true;
    }
    // Answers from the same set as getSubscribes(), so the two cannot contradict each other. A
    // test erases a code from the set to act out the departure of its last subscriber.
    bool isStockUnsubscribed(const std::string& stock) override { return subscribed.count(stock) == 0; }
    std::set<std::string> getSubscribes() override { return subscribed; }
    void reportAllDown(bool isAllDown) override { reports.push_back(isAllDown); }

    std::set<std::string> subscribed;
    std::vector<bson::BSONObj> published;
    std::vector<std::pair<bson::BSONObj, int64_t>> responses;
    std::vector<bool> reports;
};

// A client that only records what the module asks of it, in one log shared by all clients.
class FakeClient : public FutureClient {
public:
    // The log is held by reference and must outlive the client. In the fixture it does, because
    // events is declared before module and made and is therefore destroyed after them.
    FakeClient(boost::asio::io_context& control, std::vector<std::string>& events)
        : FutureClient(control, nullptr, nullptr), m_events(events) {}
    void start() override { m_events.push_back("start " + connInfo().name); }
    void stop() override { m_events.push_back("stop " + connInfo().name); }
    // Records the first code and no more. An empty list would make at(0) throw instead of leaving
    // a misleading entry.
    void subscribe(const std::vector<std::string>& codes) override { m_events.push_back("sub " + connInfo().name + " " + codes.at(0)); }
    void unsubscribe(const std::vector<std::string>& codes) override { m_events.push_back("unsub " + connInfo().name + " " + codes.at(0)); }
    // The login state is whatever the test last set. Nothing changes it by itself, so a test has
    // to set it before it tells the module of a login or a loss.
    bool isLoggedIn() const override { return loggedIn; }
    bool loggedIn = false;

private:
    std::vector<std::string>& m_events;
};

CTPConnInfo account(const std::string& name) {
    CTPConnInfo info;
    info.name = name;
    return info;
}

class FutureModuleTest : public ::testing::Test {
protected:
    // No thread runs the module's two services here. Work posted to them waits until a test drains
    // or polls the service, which lets a test see what is queued at a given moment.
    void SetUp() override {
        module = std::make_shared<FutureVss>(
            "SF",
            [this](boost::asio::io_context& control, const log4cxx::LoggerPtr&, const std::shared_ptr<utils::Configuration>&) {
                // The module receives the same object that goes into made, so a test can change a
                // client's state after the module has taken it. The index in made is the order of
                // creation.
                auto client = std::make_shared<FakeClient>(control, events);
                made.push_back(client);
                return client;
            },
            [this] { return now; });
        // The module reaches subscriptions, publications and responses through the manager, so it
        // is set before a test feeds its first tick.
        module->setManager(manager);
        module->setLogger(log4cxx::Logger::getLogger("mdquoter"));
        manager->subscribed = {"rb2405", "cu2405"};
    }

    // Runs what is queued on a service, and what that queues, until nothing is left.
    static void drain(boost::asio::io_context& io) {
        // An io_context that has run out of work is stopped, and poll() then returns 0 at once
        // even if something new was posted. Without restart() before each poll, a second drain of
        // the same service would run nothing.
        do io.restart();
        while (io.poll() > 0);
    }

    // onDepthData() leaves the publishing to the worker service, so that service is drained here.
    // When feed() returns, the messages of the tick are already in the manager, or the tick was
    // dropped.
    void feed(const CThostFtdcDepthMarketDataField& t) {
        module->onDepthData(t);
        drain(module->workerService());
    }

    // "kind/Q" of every message published since the last call.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        // Starts at the first message not yet reported and leaves seen at the end, so consecutive
        // calls never return a message twice. An empty result means that nothing was published
        // since the last call.
        for (size_t i = seen; i < manager->published.size(); ++i) {
            const auto& m = manager->published[i];
            out.push_back(std::to_string(m["F"].Obj()["I"].numberInt()) + "/" +
                          std::to_string(m["C"].Obj()["Q"].numberLong()));
        }
        seen = manager->published.size();
        return out;
    }

    qtest::LogCapture log{"mdquoter"};
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::vector<std::string> events;
    int64_t now = 1704445200;  // 2024-01-05 09:00:00 UTC, 17:00 in China
    std::shared_ptr<FutureVss> module;
    // After the module: the clients' timers belong to its control service.
    std::vector<std::shared_ptr<FakeClient>> made;
    size_t seen = 0;
};

using Strings = std::vector<std::string>;

TEST(TickInboxTest, KeepsTheOrderAcrossSegmentsAndWakesTheWorkerOncePerTake) {
    mdquoter::fuvss::TickInbox inbox;
    // Three full segments and five more ticks, so the chain has to grow past a segment boundary
    // several times and end after a partial round.
    const size_t count = 3 * mdquoter::fuvss::TickInbox::Segment::CAPACITY + 5;
    auto fill = [&](size_t first) {
        for (size_t i = first; i < first + count; ++i) {
            CThostFtdcDepthMarketDataField t{};
            t.Volume = int(i);
            // push() returns true for the first tick after the inbox was emptied and false for
            // those that follow. The caller can use this to wake the worker once for a whole
            // batch.
            EXPECT_EQ(i == first, inbox.push(t));
        }
    };
    // take() hands over the whole chain at once. In each segment just the first count slots are
    // valid, and the segments must be read before recycle() gives them back for reuse.
    auto drain = [&](size_t first) {
        auto* taken = inbox.take();
        size_t next = first;
        for (auto* s = taken; s != nullptr; s = s->next)
            for (size_t i = 0; i < s->count; ++i) EXPECT_EQ(int(next++), s->ticks[i].Volume);
        // Together with the check of each number, the final value of next shows that no tick was
        // lost or delivered twice.
        EXPECT_EQ(first + count, next);
        inbox.recycle(taken);
    };
    fill(0);
    drain(0);
    EXPECT_EQ(nullptr, inbox.take());
    // With the offset of 1000, a tick left over from the first round differs from the one expected
    // at the same position.
    fill(1000);  // on the recycled segments
    drain(1000);
}

TEST_F(FutureModuleTest, OnlyNewerTicksArePublishedAndSnapshotsShareTheCounters) {
    const auto t = qtest::tick("rb2405", "20240105", "09:30:05", 500);
    feed(t);
    feed(t);  // the same tick from a second client
    // One accepted tick makes four messages, and every kind counts for itself, so all four carry
    // number 1. The repeated tick is not newer than the stored one; it is dropped and uses up no
    // number, as the /2 further down confirms.
    EXPECT_EQ((Strings{"1000/1", "1004/1", "1005/1", "1010/1"}), taken());
    EXPECT_EQ("SHFE", manager->published[0]["F"].Obj()["M"].str());
    EXPECT_EQ(1704418205500, manager->published[0]["C"].Obj()["G"].numberLong());

    // One millisecond older than the stored tick. The next one has more milliseconds (900 against
    // 500) but an earlier second, so the second has to be compared before the milliseconds.
    feed(qtest::tick("rb2405", "20240105", "09:30:05", 499));
    feed(qtest::tick("rb2405", "20240105", "09:30:04", 900));
    EXPECT_TRUE(taken().empty());

    // The request names DCE although the tick was published under SHFE. The snapshot repeats the
    // market of the request, while its time remains that of the stored tick.
    module->subscribe(qtest::obj("market", "DCE", "stock", "rb2405", "metaId", 1004, "period", 0LL), 9, nullptr);
    ASSERT_EQ(1u, manager->responses.size());
    const bson::BSONObj snapshot = manager->responses[0].first;
    EXPECT_EQ(9, manager->responses[0].second);
    EXPECT_EQ("DCE", snapshot["F"].Obj()["M"].str());
    EXPECT_EQ(1004, snapshot["F"].Obj()["I"].numberInt());
    // The snapshot draws its number from the counter that publishing uses for kind 1004. The
    // published message had 1 and the snapshot takes 2, so the next tick gives 1004/3 while the
    // other kinds, without a snapshot, go to 2.
    EXPECT_EQ(2, snapshot["C"].Obj()["Q"].numberLong());
    EXPECT_EQ(1704418205500, snapshot["C"].Obj()["G"].numberLong());

    feed(qtest::tick("rb2405", "20240105", "09:30:06", 0));
    EXPECT_EQ((Strings{"1000/2", "1004/3", "1005/2", "1010/2"}), taken());

    // A kind without messages gets no snapshot; an instrument without a tick neither.
    module->subscribe(qtest::obj("market", "SHFE", "stock", "rb2405", "metaId", 1001, "period", 0LL), 10, nullptr);
    module->subscribe(qtest::obj("market", "SHFE", "stock", "cu2405", "metaId", 1000, "period", 0LL), 11, nullptr);
    EXPECT_EQ(1u, manager->responses.size());
    EXPECT_EQ(1u, log.count("INFO", "client sub SHFE, cu2405 "));
    EXPECT_EQ(1u, log.count("INFO", "client sub SHFE, cu2405"));
    EXPECT_EQ(1u, log.count("INFO", "client sub DCE, rb2405 has data"));
}

TEST_F(FutureModuleTest, TheTicksOfOneTradingDayAreOrderedAcrossMidnight) {
    for (const char* time : {"21:00:00", "23:59:59", "00:00:00", "09:00:00", "14:59:59"}) {
        // The step from 23:59:59.900 to 00:00:00.100 goes back in both clock time and
        // milliseconds, and still counts as newer because the trading day is the same and the
        // night session comes first.
        feed(qtest::tick("rb2405", "20240105", time, std::string(time) == "23:59:59" ? 900 : 100));
        EXPECT_EQ(4u, taken().size()) << time;
    }
    // 22:00 is a larger clock time than the stored 14:59:59 but lies earlier in the trading day,
    // so the tick is stale.
    feed(qtest::tick("rb2405", "20240105", "22:00:00", 0));  // the night session before the day one
    EXPECT_TRUE(taken().empty());
}

TEST_F(FutureModuleTest, OnlyANewerDayEmptiesTheCache) {
    feed(qtest::tick("rb2405", "20240105", "14:00:00", 0));
    feed(qtest::tick("cu2405", "20240105", "14:00:00", 0));
    EXPECT_EQ(20240105, module->tradingDay());
    // A tick of one instrument moves the day for the whole module: the entry of rb2405 goes as
    // well, although no new tick of it has arrived.
    feed(qtest::tick("cu2405", "20240108", "21:00:00", 0));
    EXPECT_EQ(20240108, module->tradingDay());
    EXPECT_FALSE(module->hasTick("rb2405"));
    EXPECT_TRUE(module->hasTick("cu2405"));
    // Three ticks were accepted, with four messages each. The change of day publishes nothing of
    // its own.
    EXPECT_EQ(12u, taken().size());
    EXPECT_EQ(1u, log.count("DEBUG", "date Changed 20240105, 20240108"));

    // A lagging front's older day: judged against the instrument's own entry, no wipe.
    feed(qtest::tick("cu2405", "20240105", "14:00:01", 0));
    EXPECT_TRUE(taken().empty());
    // The change of day left rb2405 without an entry, so there is nothing to be older than and the
    // tick is accepted. The module's day still does not go back.
    feed(qtest::tick("rb2405", "20240105", "14:00:01", 0));
    EXPECT_EQ(4u, taken().size());
    EXPECT_TRUE(module->hasTick("cu2405"));
    EXPECT_EQ(20240108, module->tradingDay());
}

TEST_F(FutureModuleTest, UnneededAndMalformedTicksAreDropped) {
    // The manager's set holds rb2405 and cu2405, so this instrument is refused before anything is
    // stored or published.
    feed(qtest::tick("ag2406", "20240105", "14:00:00", 0));
    EXPECT_EQ(1u, log.count("DEBUG", "not need ag2406"));
    feed(qtest::tick("rb2405", "2024-1-5", "14:00:00", 0));
    feed(qtest::tick("rb2405", "20240105", "", 0));
    EXPECT_TRUE(taken().empty());
    EXPECT_NE("", log.find("drop tick rb2405"));
    EXPECT_FALSE(module->hasTick("rb2405"));
    // A refused tick must not touch the day either. If it did, one broken record could wipe the
    // cache.
    EXPECT_EQ(0, module->tradingDay());

    // No trading day: the China date of the clock (already the 6th at 01:00 there).
    now = 1704474000;  // 2024-01-05 17:00 UTC
    feed(qtest::tick("rb2405", "", "01:00:00", 0));
    // The UTC date of the clock is still the 5th, so 20240106 shows that the China date is used.
    EXPECT_EQ(20240106, module->tradingDay());
    EXPECT_EQ(4u, taken().size());
}

TEST_F(FutureModuleTest, TheLastUnsubscriptionErasesTheStoredTick) {
    module->applyConfig({account("a1")});
    drain(module->controlService());
    feed(qtest::tick("rb2405", "20240105", "14:00:00", 0));

    // The manager still lists rb2405, so the stored tick stays. It is the manager's answer that
    // decides, not the number of unsubscribe calls.
    module->unsubscribe(qtest::obj("stock", "rb2405"), 5, nullptr);  // another subscriber remains
    EXPECT_TRUE(module->hasTick("rb2405"));
    // The set has to change before the call, since the module must already find the instrument
    // without subscribers when it handles the request.
    manager->subscribed.erase("rb2405");
    module->unsubscribe(qtest::obj("stock", "rb2405"), 6, nullptr);
    EXPECT_FALSE(module->hasTick("rb2405"));
    // The erased tick must not come back as a snapshot, so a new subscriber gets no response until
    // a fresh tick has arrived.
    module->subscribe(qtest::obj("market", "SHFE", "stock", "rb2405", "metaId", 1000, "period", 0LL), 7, nullptr);
    EXPECT_TRUE(manager->responses.empty());
    // All three reach the clients in order, in one hand-over to the control thread.
    module->controlService().restart();
    // poll() returns the number of handlers it ran. One handler for three requests means that they
    // were collected and handed over together, which keeps their order.
    EXPECT_EQ(1u, module->controlService().poll());
    // The first unsubscription is passed on to the client too, although it left the stored tick in
    // place.
    EXPECT_EQ((Strings{"start a1", "unsub a1 rb2405", "unsub a1 rb2405", "sub a1 rb2405"}), events);
}

TEST_F(FutureModuleTest, ReloadStopsTheOldClientsBeforeTheNewStart) {
    module->applyConfig({account("a1"), account("a2")});
    // Made while the start of the clients is still queued. The expected log has no sub entry for
    // it, so such a request is not forwarded one by one.
    module->subscribe(qtest::obj("market", "SHFE", "stock", "rb2405", "metaId", 1000, "period", 0LL), 3, nullptr);
    drain(module->controlService());
    module->applyConfig({account("b1")});
    drain(module->controlService());
    // An empty list is a valid configuration: it stops the running client and leaves the module
    // without clients, which counts as all down.
    module->applyConfig({});
    drain(module->controlService());
    EXPECT_EQ((Strings{"start a1", "start a2", "stop a1", "stop a2", "start b1", "stop b1"}), events);
    EXPECT_TRUE(module->clients().empty());
    EXPECT_TRUE(module->allDown());
    EXPECT_TRUE(manager->reports.empty());  // client replacement pushes nothing
}

TEST_F(FutureModuleTest, StatusFollowsTheTwoAccounts) {
    module->applyConfig({account("a1"), account("a2")});
    drain(module->controlService());
    // Stops the test here if a client is absent, because event() indexes made without a check.
    ASSERT_EQ(2u, made.size());
    EXPECT_TRUE(module->allDown());
    // Sets the flag before the notification, so that the module finds the new state if it asks the
    // client. The report goes through the worker service, hence the drain.
    auto event = [&](size_t client, bool loggedIn) {
        made[client]->loggedIn = loggedIn;
        if (loggedIn)
            module->onClientLoggedIn(made[client]->connInfo());
        else
            module->onClientDisconnected(made[client]->connInfo());
        drain(module->workerService());
    };
    event(0, true);
    // The first login ends the all-down state and is reported as false. The second login and the
    // loss of the first client leave one client up, so nothing is reported until the last one
    // goes.
    EXPECT_EQ(std::vector<bool>{false}, manager->reports);
    event(1, true);
    event(0, false);
    EXPECT_EQ(std::vector<bool>{false}, manager->reports);
    event(1, false);
    EXPECT_EQ((std::vector<bool>{false, true}), manager->reports);
    EXPECT_EQ(1u, log.count("WARN", "disconnected with all future, reconnecting..."));
    // Reports follow changes of the overall state, not single events, so a repeated loss adds
    // neither true nor false.
    event(1, false);  // already down
    EXPECT_EQ(2u, manager->reports.size());
}

}  // namespace
