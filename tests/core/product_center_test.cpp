/*
 * Drives the product center from start to finish: lists and trading dates come from an XML
 * configuration or from stored documents, updates arrive through onExchangeList and
 * onInstrumentList, and results are read back through the getters, the signals, the configuration,
 * the store and the lines in std.log. In the fixture, configure() writes and loads the XML,
 * center() builds the center on first use and connects recording slots, and TearDown empties the
 * stored lists. A test therefore has to prepare its configuration and stored documents before its
 * first center() call. Expiry is counted from the fixture's clock, which a test moves by assigning
 * m_now.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "core/ExchangeProductCenter.h"
#include "LogCapture.h"
#include "StoreTestUtil.h"
#include "records/FieldIO.h"
#include "store/PersistService.h"
#include "utils/TimeUtils.h"

namespace {

using configtest::TempDir;
using configtest::TestConfig;
using configtest::xmlWith;
using logtest::Tail;
using zaduviriv::CFtExchangeProductCenter;
using zaduviriv::CFtPlatformExchangeProduct;
using zaduviriv::ExchangeDetail;
using zaduviriv::InstrumentDetail;

// Has to be the store the center itself uses: lists put here are picked up on resume, and the
// platform list it saves is read back from here.
const char* const kStore = "KrTradeData";

// Registered during static initialization, so ahead of RUN_ALL_TESTS. GoogleTest owns the
// environment from then on and deletes it; the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const s_storeEnvironment =
    ::testing::AddGlobalTestEnvironment(new storetest::PersistEnvironment);

// Adds nothing but a constructor taking the test's configuration and clock, so the tests run the
// base class's own update code.
class TestCenter : public CFtExchangeProductCenter {
public:
    TestCenter(zaduviriv::CServiceConfig& config, Clock clock) : CFtExchangeProductCenter(config, std::move(clock)) {}
};

ExchangeDetail exchange(const std::string& id) {
    ExchangeDetail e;
    e.ExchangeID = id;
    e.ExchangeName = id + " exchange";
    e.ExchangeProperty = 48;
    return e;
}

// The product is the part of the id before its first digit, so "rb2501" gives "rb". An id without
// digits becomes its own product, because substr with npos takes the whole text.
InstrumentDetail instrument(const std::string& id, const std::string& expireDate, const std::string& exchangeId = "SHFE",
                            int isTrading = 1) {
    InstrumentDetail i;
    i.InstrumentID = id;
    i.ProductID = id.substr(0, id.find_first_of("0123456789"));
    i.ExchangeID = exchangeId;
    i.ProductClass = 49;
    i.ExpireDate = expireDate;
    i.IsTrading = isTrading;
    return i;
}

// The product is simply the first two characters here, so "cu2407" gives "cu". Ids need a
// two-letter product wherever a test looks at the product.
std::string instrumentXml(const std::string& id, const std::string& expireDate) {
    return "<Instrument ExchangeID=\"SHFE\" ProductID=\"" + id.substr(0, 2) + "\" InstrumentID=\"" + id +
           "\" ExpireDate=\"" + expireDate + "\" IsTrading=\"1\" ProductClass=\"49\"/>\n";
}

// Keeps the order of the list, so comparisons against the result also check the order.
std::vector<std::string> ids(const std::vector<InstrumentDetail>& list) {
    std::vector<std::string> out;
    for (const InstrumentDetail& i : list) out.push_back(i.InstrumentID);
    return out;
}

// Must match the key the center builds for itself; exchangeList of platform 3 is
// "trader____exchangeList____3".
std::string storeKey(const char* name, int platformId) {
    return std::string("trader____") + name + "____" + std::to_string(platformId);
}

// Every test gets a configuration of its own, a fresh center and a clock that stands still at
// 2024-06-10 01:00 UTC+8, which is still 2024-06-09 in UTC.
class ProductCenterTest : public ::testing::Test {
protected:
    // The center goes first, while the members its slots write to still exist. The stored lists
    // are then overwritten with empty documents, since a list left behind would win over the next
    // test's configuration on resume. Only ids 0 to 9 are covered: a test that creates a platform
    // with a higher id has to widen the loop.
    void TearDown() override {
        m_center.reset();
        for (int id = 0; id < 10; ++id) {
            zaduviriv::CPersistService::instance()->put(storeKey("exchangeList", id), kStore, bson::BSONObj());
            zaduviriv::CPersistService::instance()->put(storeKey("stockList", id), kStore, bson::BSONObj());
        }
    }

    // Platforms 1 and 2, trading date tradeDate, exchange SHFE, and the given instruments.
    void configure(const std::string& tradeDate, const std::string& instrumentsXml) {
        // Platform 2 is written before platform 1 on purpose of order checks: the resume test
        // expects the center to create them by ascending id.
        std::string xml = "<Future><FtGlobal trade_date=\"" + tradeDate + "\"/>\n"
                          "<Platforms><Platform id=\"2\"/><Platform id=\"1\"/></Platforms>\n"
                          "<Exchanges><Exchange ExchangeID=\"SHFE\" ExchangeName=\"s\" ExchangeProperty=\"48\"/>"
                          "</Exchanges>\n<Instruments>" +
                          instrumentsXml + "</Instruments></Future>\n";
        // A failed ASSERT leaves only this function, not the calling test, which then goes on with
        // whatever was loaded.
        ASSERT_TRUE(m_config.load(m_dir.write("c.xml", xmlWith(xml))));
    }

    // Builds the center on the first call, with the slots connected before any caller can trigger
    // a signal. The creation itself takes no lock, so a test with several threads must call this
    // once before starting them.
    TestCenter& center() {
        if (!m_center) {
            // The clock reads m_now at every call, so a new value takes effect without rebuilding
            // the center.
            m_center = std::make_unique<TestCenter>(m_config, [this] { return m_now.load(); });
            // Slots run on the updating threads.
            m_center->m_sigTradeDate.connect([this](const std::string& date) {
                // Two platforms may be updated from two threads, and push_back on a shared vector
                // would then be a data race.
                std::lock_guard<std::mutex> lock(m_signalMutex);
                m_dates.push_back(date);
                // Receivers ask again: the new date must already be there.
                m_datesSeen.push_back(m_center->getTradeDate(1));
            });
            m_center->m_sigExchangeList.connect([this](const std::vector<ExchangeDetail>& l) {
                std::lock_guard<std::mutex> lock(m_signalMutex);
                m_exchangeSignals.push_back(l);
            });
            m_center->m_sigInstrumentList.connect([this](const std::vector<InstrumentDetail>& l) {
                std::lock_guard<std::mutex> lock(m_signalMutex);
                m_instrumentSignals.push_back(l);
            });
        }
        return *m_center;
    }

    TempDir m_dir;
    TestConfig m_config;
    std::atomic<std::int64_t> m_now{utils::makeTimeUtc8(2024, 6, 10, 1, 0, 0)};
    // The mutex and the vectors below are destroyed before this member, in reverse order of
    // declaration, and the slots refer to them; the reset in TearDown ends the center earlier.
    std::unique_ptr<TestCenter> m_center;
    std::mutex m_signalMutex;
    std::vector<std::string> m_dates, m_datesSeen;
    std::vector<std::vector<ExchangeDetail>> m_exchangeSignals;
    std::vector<std::vector<InstrumentDetail>> m_instrumentSignals;
};

// Resuming is not a change, so the lists are filled without a signal. Both configured platforms
// receive the full instrument list.
TEST_F(ProductCenterTest, ResumeFromTheConfigurationFiresNothing) {
    configure("20240610", instrumentXml("rb2501", "20250115") + instrumentXml("cu2407", "20240715"));
    Tail stdFile("std.log");
    center().init();
    center().init();  // once per process

    EXPECT_EQ(center().getTradeDate(1), "20240610");
    EXPECT_EQ(ids(*center().getInstrumentList(2)), (std::vector<std::string>{"rb2501", "cu2407"}));
    EXPECT_EQ(center().getProductId(1, "cu2407"), "cu");
    EXPECT_EQ(center().getInstrument(1, "rb2501").ExpireDate, "20250115");
    EXPECT_TRUE(m_dates.empty());
    EXPECT_TRUE(m_exchangeSignals.empty());
    EXPECT_TRUE(m_instrumentSignals.empty());

    std::string log = stdFile.next();
    EXPECT_NE(log.find("INFO|Platform 1 resume.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO|Platform resume instrument list, size = 2.\n"), std::string::npos);
    EXPECT_NE(log.find("INFO|Platform resume instrument list done, size = 2.\n"), std::string::npos);
    const std::string initLine = "DEBUG|zaduviriv::CFtExchangeProductCenter::init do init.\n";
    // The second search starts just after the first match, so any further "do init." means that
    // the second init() call did the work again.
    size_t init = log.find(initLine);
    ASSERT_NE(init, std::string::npos) << log;
    EXPECT_EQ(log.find("do init.", init + initLine.size()), std::string::npos) << "init ran twice";
    EXPECT_LT(log.find("Create or get platform center : 1."), log.find("Create or get platform center : 2."));
}

// Stored lists win over the configuration. Platform 3 has documents dated 20240611 with DCE data,
// while the configuration says 20240610 and SHFE, so each value shows which source it came from.
TEST_F(ProductCenterTest, ResumePrefersTheStoredLists) {
    configure("20240610", instrumentXml("rb2501", "20250115"));
    bson::BSONObjBuilder ex;
    ex.append("tradeDate", "20240611");
    utils::writeField(ex, "exchangeList", std::vector<ExchangeDetail>{exchange("DCE")});
    zaduviriv::CPersistService::instance()->put(storeKey("exchangeList", 3), kStore, ex.obj());
    bson::BSONObjBuilder st;
    st.append("tradeDate", "20240611");
    utils::writeField(st, "stockList", std::vector<InstrumentDetail>{instrument("m2409", "20240913", "DCE")});
    zaduviriv::CPersistService::instance()->put(storeKey("stockList", 3), kStore, st.obj());

    // Platform 3 is not in the configuration and init() is not called: creating the platform is
    // enough to make it read its stored lists.
    auto stored = center().getOrCreatePlatformProduct(3);
    EXPECT_EQ(stored->getTradeDate(), "20240611");
    ASSERT_EQ(stored->getExchangeList()->size(), 1u);
    EXPECT_EQ(stored->getExchangeList()->at(0).ExchangeID, "DCE");
    EXPECT_EQ(ids(*stored->getInstrumentList()), (std::vector<std::string>{"m2409"}));

    // A platform without stored lists starts from the configuration.
    auto configured = center().getOrCreatePlatformProduct(4);
    EXPECT_EQ(configured->getTradeDate(), "20240610");
    EXPECT_EQ(ids(*configured->getInstrumentList()), (std::vector<std::string>{"rb2501"}));
    EXPECT_TRUE(m_dates.empty());
}

// One update with a known instrument and two new ones gives a single signal that carries the
// complete list, not only the additions.
TEST_F(ProductCenterTest, InstrumentListThatAddsFiresOnceAndIsWrittenBack) {
    configure("20240610", instrumentXml("rb2501", "20250115"));
    center().init();

    // The broker sends a different multiplier for an instrument that is already known; the value
    // 99 must not appear afterwards.
    InstrumentDetail changed = instrument("rb2501", "20250115");
    changed.VolumeMultiple = 99;
    std::vector<InstrumentDetail> broker = {changed, instrument("cu2407", "20240715", "SHFE", 0),
                                            instrument("IF2406", "20240621", "CFFEX")};
    center().onInstrumentList(1, "20240610", broker);
    ASSERT_EQ(m_instrumentSignals.size(), 1u);
    EXPECT_EQ(ids(m_instrumentSignals[0]), (std::vector<std::string>{"rb2501", "cu2407", "IF2406"}));
    EXPECT_TRUE(m_dates.empty());  // same date

    // Known instruments keep their fields.
    EXPECT_NE(center().getInstrument(1, "rb2501").VolumeMultiple, 99);
    // The merged list also reaches the configuration, in the same order as in the signal.
    EXPECT_EQ(ids(m_config.getInstruments()), ids(m_instrumentSignals[0]));

    // Each exchange's state follows its first instrument.
    auto product = center().getPlatformProduct(1);
    // SHFE has rb2501 with IsTrading 1 and then cu2407 with 0; the expected 1 comes from rb2501,
    // the first of them.
    std::vector<zaduviriv::CFtExchangeStatus> states = product->getExchangeStatus();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].m_strExchangeID, "SHFE");
    EXPECT_EQ(states[0].m_nStatus, -1);
    EXPECT_EQ(states[0].m_nIsTrading, 1);
    EXPECT_EQ(states[1].m_strExchangeID, "CFFEX");
    // The lookup takes an instrument id, "IF2406", and answers with the data of its product, "IF".
    zaduviriv::CFtProductInfo info = product->getProductInfo("IF2406");
    EXPECT_EQ(info.m_strProductID, "IF");
    EXPECT_EQ(info.m_strExchangeID, "CFFEX");
    EXPECT_EQ(info.m_nProductClass, 49);

    // The same list again changes nothing.
    center().onInstrumentList(1, "20240610", broker);
    EXPECT_EQ(m_instrumentSignals.size(), 1u);
}

// A signal needs at least one exchange id that the platform did not have. DCE appears twice in the
// second list but is added once, giving two entries, and the third list differs only in order, so
// it stays silent.
TEST_F(ProductCenterTest, ExchangeListSignalsOnlyNewExchanges) {
    configure("20240610", "");
    center().init();
    center().onExchangeList(1, "20240610", {exchange("SHFE")});
    EXPECT_TRUE(m_exchangeSignals.empty());

    center().onExchangeList(1, "20240610", {exchange("SHFE"), exchange("DCE"), exchange("DCE")});
    ASSERT_EQ(m_exchangeSignals.size(), 1u);
    ASSERT_EQ(m_exchangeSignals[0].size(), 2u);
    EXPECT_EQ(m_exchangeSignals[0][1].ExchangeID, "DCE");
    EXPECT_EQ(m_config.getExchanges().size(), 2u);

    center().onExchangeList(1, "20240610", {exchange("DCE"), exchange("SHFE")});
    EXPECT_EQ(m_exchangeSignals.size(), 1u);
    EXPECT_TRUE(m_dates.empty());
}

// The date moves from 20240610 to 20240614. ag2406 (20240612) and au2406 (20240613) have expired
// by then and are absent from the broker's list, rb2501 stays and cu2501 is new.
TEST_F(ProductCenterTest, NewTradingDayDropsExpiredInstrumentsWithTheirLogLines) {
    configure("20240610", instrumentXml("ag2406", "20240612") + instrumentXml("au2406", "20240613") +
                              instrumentXml("rb2501", "20250115"));
    center().init();
    // Opened after init(), so that the lines read below come from the update and not from the
    // resume.
    Tail stdFile("std.log");

    center().onInstrumentList(1, "20240614", {instrument("rb2501", "20250115"), instrument("cu2501", "20250115")});

    EXPECT_EQ(m_dates, (std::vector<std::string>{"20240614"}));
    // Holds what getTradeDate(1) returned inside the slot; a signal sent before the date was set
    // would record 20240610 here.
    EXPECT_EQ(m_datesSeen, (std::vector<std::string>{"20240614"}));
    // Additions and removals of one update share one signal.
    ASSERT_EQ(m_instrumentSignals.size(), 1u);
    EXPECT_EQ(ids(m_instrumentSignals[0]), (std::vector<std::string>{"rb2501", "cu2501"}));
    EXPECT_EQ(m_config.getTradeDate(), "20240614");
    EXPECT_FALSE(center().getPlatformProduct(1)->hasInstrument("ag2406"));
    EXPECT_EQ(center().getInstrumentMap(1)->count("cu2501"), 1u);

    std::string log = stdFile.next();
    EXPECT_NE(log.find("DEBUG|Platform 1 add instruments: cu2501,\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG|Platform 1 del instruments: ag2406,au2406,\n"), std::string::npos) << log;

    // Platform 2 still has its own date; the first date of a platform is not a change.
    EXPECT_EQ(center().getTradeDate(2), "20240610");
    // An empty list still carries a date: platform 2 goes from 20240610 to 20240614 and the date
    // signal fires a second time.
    center().onExchangeList(2, "20240614", {});
    EXPECT_EQ(m_dates.size(), 2u);
}

// The platforms are created as 5, 3 but stored as 3, 5. The element type is checked as well as the
// text, so the ids have to be stored as 32-bit integers.
TEST_F(ProductCenterTest, PlatformListIsStored) {
    configure("20240610", "");
    center().getOrCreatePlatformProduct(5);
    center().getOrCreatePlatformProduct(3);
    bson::BSONObj doc = zaduviriv::CPersistService::instance()->get("trader____platforms", kStore);
    EXPECT_EQ(doc.jsonString(), bson::BSONObj::fromJson(R"({"platforms": [3, 5]})").jsonString());
    std::vector<bson::BSONElement> items = doc["platforms"].Array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].type(), bson::NumberInt);
}

// Today is 20240610 in UTC+8, so d0 has 0 days left and d5 has 5; d6 with 6 and gone with -1 fall
// outside. Counting from the UTC date 20240609 would list gone and lose d5. A seven-digit date and
// June 31, which does not exist, are left out without failing the call.
TEST_F(ProductCenterTest, ExpiresListZeroToFiveDaysInUtc8) {
    configure("", instrumentXml("d0", "20240610") + instrumentXml("d5", "20240615") + instrumentXml("d6", "20240616") +
                      instrumentXml("gone", "20240609") + instrumentXml("short", "2024061") +
                      instrumentXml("nodate", "20240631"));
    center().init();
    std::vector<zaduviriv::InstrumentExpireDetail> expires = center().getInstrumentExpires(1);
    ASSERT_EQ(expires.size(), 2u);
    EXPECT_EQ(expires[0].instrument, "d0");
    EXPECT_EQ(expires[0].remainDate, 0);
    EXPECT_EQ(expires[0].market, "SHFE");
    EXPECT_EQ(expires[1].instrument, "d5");
    EXPECT_EQ(expires[1].remainDate, 5);
    EXPECT_EQ(expires[1].expireDate, "20240615");

    // Late in the evening of the same UTC+8 day nothing moves; the next day d0 has passed.
    m_now = utils::makeTimeUtc8(2024, 6, 10, 23, 59, 59);
    EXPECT_EQ(center().getInstrumentExpires(1).size(), 2u);
    // One second later the UTC+8 date is 20240611: d0 is at -1 and leaves, d5 is at 4, and d6
    // reaches 5 and enters.
    m_now = utils::makeTimeUtc8(2024, 6, 11, 0, 0, 0);
    std::vector<std::string> next;
    for (const auto& e : center().getInstrumentExpires(1)) next.push_back(e.instrument);
    EXPECT_EQ(next, (std::vector<std::string>{"d5", "d6"}));
    EXPECT_TRUE(center().getInstrumentExpires(42).empty());
}

// The two lookups differ: findPlatformProduct falls back to the first platform, getPlatformProduct
// returns null for an unknown id. With no platform at all, find returns null too.
TEST_F(ProductCenterTest, UnknownPlatformsAndInstrumentsGiveDefaults) {
    configure("20240610", instrumentXml("rb2501", "20250115"));
    Tail stdFile("std.log");
    EXPECT_EQ(center().findPlatformProduct(1), nullptr);
    EXPECT_NE(stdFile.next().find("DEBUG|Return default (empty) platform instrument list.\n"), std::string::npos);

    auto five = center().getOrCreatePlatformProduct(5);
    auto three = center().getOrCreatePlatformProduct(3);
    // "First" means the lowest id, not the earliest created: 5 was created before 3, yet 3 is
    // returned.
    EXPECT_EQ(center().findPlatformProduct(9), three);
    EXPECT_NE(stdFile.next().find("DEBUG|Return 1st platform instrument list.\n"), std::string::npos);
    EXPECT_EQ(center().findPlatformProduct(5), five);
    EXPECT_NE(stdFile.next().find("DEBUG|Return actual platform instrument list.\n"), std::string::npos);
    EXPECT_EQ(center().getPlatformProduct(9), nullptr);

    const InstrumentDetail none;
    // Platforms 3 and 5 both hold rb2501 from the configuration, so a default here shows that the
    // getters do not use the fallback to the first platform.
    EXPECT_EQ(center().getInstrument(9, "rb2501"), none);
    EXPECT_EQ(center().getInstrument(5, "xx"), none);
    EXPECT_EQ(none.VolumeMultiple, utils::kUnsetInt);
    EXPECT_EQ(none.PriceTick, utils::kUnsetDouble);
    EXPECT_TRUE(center().getInstrumentList(9)->empty());
    EXPECT_TRUE(center().getInstrumentMap(9)->empty());
    EXPECT_EQ(center().getProductId(9, "rb2501"), "");
    EXPECT_EQ(center().getProductId(5, "xx"), "");
    EXPECT_EQ(center().getTradeDate(9), "");
    EXPECT_EQ(five->findProduct("xx").m_nProductClass, utils::kUnsetInt);
}

// Trader clients of two platforms apply lists while users read: every snapshot a reader holds
// stays whole, and the last lists win.
TEST_F(ProductCenterTest, ConcurrentUpdatesAndReads) {
    configure("20240610", "");
    center().init();
    const int kRounds = 150;
    std::atomic<bool> done{false};
    // Atomic because the slot runs on both writer threads.
    std::atomic<int> signalled{0};
    center().m_sigInstrumentList.connect([&](const std::vector<InstrumentDetail>& list) {
        signalled += list.empty() ? 0 : 1;
        // If the center held a non-recursive lock while signalling, this call would hang the test.
        center().getInstrumentMap(1);  // receivers ask again from the updating thread
    });

    // The list grows by one new instrument per round, rb2500 up to rb2649, so each round must give
    // exactly one instrument signal. The date changes at round 75, and the expiry date lies after
    // both dates, so the change drops nothing.
    auto writer = [&](int platformId) {
        std::vector<InstrumentDetail> list;
        for (int k = 0; k < kRounds; ++k) {
            list.push_back(instrument("rb" + std::to_string(2500 + k), "20250115", k % 2 ? "SHFE" : "DCE"));
            std::string date = k < kRounds / 2 ? "20240610" : "20240611";
            // Sends a single exchange each time, cycling through E0 to E6. Being the first call of
            // the round, it is also the one that moves the date at round 75.
            center().onExchangeList(platformId, date, {exchange("E" + std::to_string(k % 7))});
            center().onInstrumentList(platformId, date, list);
        }
    };
    auto reader = [&] {
        while (!done) {
            auto list = center().getInstrumentList(1);
            auto byId = center().getInstrumentMap(1);
            // A failed ASSERT on this thread ends only this reader; the other threads carry on and
            // the test is still marked as failed.
            for (const InstrumentDetail& i : *list) ASSERT_EQ(i.ExpireDate, "20250115");
            ASSERT_LE(byId->size(), static_cast<size_t>(kRounds));
            center().getInstrument(1, "rb2500");
            center().getProductId(2, "rb2501");
            center().getTradeDate(1);
            center().getInstrumentExpires(2);
            if (auto p = center().findPlatformProduct(1)) {
                (void)p->getExchangeList()->size();
                p->getExchangeStatus();
            }
            m_config.getInstruments();
        }
    };
    // init() above has already built the center on the main thread, so the threads only read the
    // pointer that center() returns.
    std::thread r1(reader), r2(reader);
    std::thread w1(writer, 1), w2(writer, 2);
    w1.join();
    w2.join();
    // Set only after both writers are joined, so the readers overlap the whole run of updates.
    done = true;
    r1.join();
    r2.join();

    // Two platforms with 150 rounds each make 300 signals.
    EXPECT_EQ(signalled.load(), 2 * kRounds);
    EXPECT_EQ(center().getInstrumentList(1)->size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(center().getInstrumentMap(2)->size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(center().getPlatformProduct(2)->getExchangeList()->size(), 8u);  // SHFE and E0-E6
    // Both platforms send the same ids, so the shared configuration ends with 150 instruments and
    // not 300.
    EXPECT_EQ(m_config.getInstruments().size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(center().getTradeDate(2), "20240611");
}

}  // namespace
