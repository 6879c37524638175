// What the next child order of a task resolves to in the instrument book (direction, offset and
// volume for the fourteen operation types), the free closable volumes, the contracts a sum of
// money opens, and the opposite-order test.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "AccountFixture.h"

namespace accountbook {
namespace {

class ResolveTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        book = main->getInstrumentRef(kInstrument);
        ASSERT_TRUE(book);
        setAvailable(1000000);
    }

    // The one funds record is both the owner's and the main account's.
    void setAvailable(double available) { main->getAccountDetail()->m_dAvailable = available; }

    void hold(int direction, int today, int history) {
        const auto s = book->getPositionStatics(direction, kHedge);
        s->m_nTodayPosition = today;
        s->m_nHistoryPosition = history;
    }

    std::shared_ptr<CTraderInstrumentRef> book;
};

TEST_F(ResolveTest, OperationTypesResolveToDirectionOffsetAndVolume) {
    // Longs: 3 today, 4 history; shorts: 2 today, 6 history. An unfinished task waits for 3 of
    // today's longs to close.
    hold(kBuy, 3, 4);
    hold(kSell, 2, 6);
    auto other = std::make_shared<CFtTaskDetail>();
    other->m_nTaskId = 7;
    other->m_eStatus = TASK_RUNNING;
    other->m_param.m_strStockCode = kInstrument;
    ASSERT_TRUE(book->createTask(other));
    tasks.at(7)->pending[std::make_tuple(kSell, kHedge, '3')] = 3;
    setAvailable(1000000);  // the task's creation recomputed the funds

    struct Case {
        int type;
        int wanted;
        int direction;
        int offset;
        int volume;
    };
    const std::vector<Case> cases = {
        {0, 10, '0', '0', 10},  {1, 10, '1', '1', 4},  {2, 10, '1', '3', 3},  {3, 10, '1', '0', 10},
        {4, 10, '0', '1', 6},   {5, 10, '0', '3', 2},  {6, 10, '1', '1', 4},  {7, 2, '1', '1', 2},
        {8, 10, '0', '3', 2},   {9, 10, '0', '1', 6},  {10, 10, '1', '1', 4}, {11, 10, '1', '1', 4},
        {12, 1, '0', '3', 1},   {13, 10, '0', '1', 6}, {1, 800, '1', '1', 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        int direction = -1, offset = -1;
        EXPECT_EQ(book->resolveOrder(c.type, kHedge, c.wanted, direction, offset), c.volume);
        EXPECT_EQ(direction, c.direction);
        EXPECT_EQ(offset, c.offset);
    }
    int direction = -1, offset = -1;
    EXPECT_EQ(book->resolveOrder(14, kHedge, 10, direction, offset), 0);
    EXPECT_EQ(direction, -1);
    EXPECT_EQ(offset, -1);
}

TEST_F(ResolveTest, OpeningNeedsFundsAndTheLimitRangeTakesOnlyOrderableVolumes) {
    struct Case {
        const char* name;
        int type;
        int wanted;
        double available;
        int offset;
        int volume;
    };
    // No shorts to close: type 12 opens when both accounts have money.
    const std::vector<Case> cases = {
        {"open with funds, cut to the maximum", 0, 800, 1000, '0', 500},
        {"open without funds stays 0", 0, 10, 0, '0', 0},
        {"open after close with funds", 12, 10, 1000, '0', 10},
        {"open after close without funds: the close-first 0", 12, 10, 0, '0', 0},
        {"nothing to close stays 0", 5, 10, 1000, '3', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setAvailable(c.available);
        int direction = -1, offset = -1;
        EXPECT_EQ(book->resolveOrder(c.type, kHedge, c.wanted, direction, offset), c.volume);
        EXPECT_EQ(offset, c.offset);
    }
}

TEST_F(ResolveTest, WithoutTheMainAccountsFundsNothingOpens) {
    // The book keeps its owner; the client no longer has a main account book to copy funds from.
    TraderTestAccess::books(client).erase("");
    int direction = -1, offset = -1;
    EXPECT_EQ(book->resolveOrder(OPT_OPEN_LONG, kHedge, 10, direction, offset), 0);
    EXPECT_EQ(book->resolveOrder(OPT_OPEN_LONG_CLOSE_TODAY_FIRST, kHedge, 10, direction, offset), 0);
    TraderTestAccess::books(client)[""] = main;
    EXPECT_EQ(book->resolveOrder(OPT_OPEN_LONG, kHedge, 10, direction, offset), 10);
}

TEST_F(ResolveTest, FreeClosableVolumesSubtractWhatIsFrozen) {
    hold(kBuy, 5, 7);
    const auto longs = book->getPositionStatics(kBuy, kHedge);
    longs->m_nTodayCloseFrozen = 1;
    longs->m_nTodayTaskCloseFrozen = 2;
    longs->m_nHistoryCloseFrozen = 3;
    longs->m_nHistoryTaskCloseFrozen = 1;
    int volume = -1;
    EXPECT_TRUE(book->getFreeClosableVolume(kSell, kHedge, volume));
    EXPECT_EQ(volume, 5);
    EXPECT_TRUE(book->getFreeClosableByOffset(kSell, kHedge, '3', volume));
    EXPECT_EQ(volume, 2);
    EXPECT_TRUE(book->getFreeClosableByOffset(kSell, kHedge, '4', volume));
    EXPECT_EQ(volume, 3);
    // No short statistic: the output stays as it was.
    volume = -1;
    EXPECT_TRUE(book->getFreeClosableVolume(kBuy, kHedge, volume));
    EXPECT_TRUE(book->getFreeClosableByOffset(kBuy, kHedge, '1', volume));
    EXPECT_EQ(volume, -1);
    // The closable volume ignores the freezes; the account's forward finds the book only.
    EXPECT_EQ(main->getClosableVolume(kInstrument, kSell, kHedge, '3'), 5);
    EXPECT_EQ(main->getClosableVolume(kInstrument, kSell, kHedge, '1'), 7);
    EXPECT_EQ(sub->getClosableVolume(kInstrument, kSell, kHedge, '1'), 0);
    EXPECT_TRUE(sub->getInstrumentRefs().empty());
}

TEST_F(ResolveTest, ContractsForMoney) {
    CTraderInstrument& instrument = *client->getInstrument(kInstrument);
    int contracts = 0;
    // 10 x 100 x 10% + 1/10000 of 1000 = 100.1 a contract.
    EXPECT_TRUE(book->getOpenNumByFunds(kBuy, kHedge, 100, 1502, contracts));
    EXPECT_EQ(contracts, 15);
    EXPECT_FALSE(book->getOpenNumByFunds(kBuy, '9', 100, 1001, contracts));  // no margin row

    // A contract of no cost, and one of almost none: the largest int.
    for (const auto& row : instrument.m_vMargins) row->LongMarginRatioByMoney = 0;
    instrument.m_spCommission->OpenRatioByMoney = 0;
    EXPECT_TRUE(book->getOpenNumByFunds(kBuy, kHedge, 100, 1000, contracts));
    EXPECT_EQ(contracts, INT_MAX);
    instrument.m_spCommission->OpenRatioByVolume = 2e-6;
    EXPECT_TRUE(book->getOpenNumByFunds(kBuy, kHedge, 100, 1e12, contracts));
    EXPECT_EQ(contracts, INT_MAX);
}

TEST_F(ResolveTest, OpenAfterCloseCountsTheMoneyTheClosesRelease) {
    // Shorts: 2 free today, 1 free history. A contract at 100 costs 1000 of margin and nothing to
    // open; closing costs 2 a contract: released 3000, fees 6.
    CTraderInstrument& instrument = *client->getInstrument(kInstrument);
    for (const auto& row : instrument.m_vMargins) row->LongMarginRatioByMoney = row->ShortMarginRatioByMoney = 1;
    CommissionRateDetail& fee = *instrument.m_spCommission;
    fee.OpenRatioByMoney = fee.CloseRatioByMoney = fee.CloseTodayRatioByMoney = 0;
    fee.CloseRatioByVolume = fee.CloseTodayRatioByVolume = 2;
    hold(kSell, 2, 1);

    int volume = 0;
    EXPECT_TRUE(book->getCloseFirstOrderNum(kBuy, kHedge, 100, 1000, volume));
    EXPECT_EQ(volume, 6);
    // Money at or below 0 opens nothing.
    EXPECT_TRUE(book->getCloseFirstOrderNum(kBuy, kHedge, 100, -3994, volume));
    EXPECT_EQ(volume, 3);
    fee.CloseTodayRatioByVolume = utils::kUnsetDouble;
    EXPECT_FALSE(book->getCloseFirstOrderNum(kBuy, kHedge, 100, 1000, volume));
}

TEST_F(ResolveTest, OppositeOrdersCrossAtOrBeyondThePrice) {
    struct Case {
        int orderDirection;
        double orderPrice;
        int direction;
        bool crosses;
    };
    const std::vector<Case> cases = {
        {kSell, 100.0, kBuy, true},  {kSell, 99.5, kBuy, true},   {kSell, 100.5, kBuy, false},
        {kBuy, 100.0, kSell, true},  {kBuy, 100.5, kSell, true},  {kBuy, 99.5, kSell, false},
        {kBuy, 99.0, kBuy, false},
    };
    int request = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(request));
        // A new book each time: one live order in it.
        TraderTestAccess::instrumentRefs(*main).clear();
        book = main->getInstrumentRef(kInstrument);
        book->onOrder(brokerOrder(request++, c.orderDirection, c.orderPrice));
        EXPECT_EQ(main->hasOppositeOrder(kInstrument, c.direction, 100.0), c.crosses);
    }
    // A finished order does not count; a task's crossing order does.
    OrderDetail done = brokerOrder(request, kSell, 100.0);
    done.OrderStatus = '5';
    TraderTestAccess::instrumentRefs(*main).clear();
    book = main->getInstrumentRef(kInstrument);
    book->onOrder(done);
    EXPECT_FALSE(main->hasOppositeOrder(kInstrument, kBuy, 100.0));
    auto detail = std::make_shared<CFtTaskDetail>();
    detail->m_nTaskId = 8;
    detail->m_eStatus = TASK_RUNNING;
    detail->m_param.m_strStockCode = kInstrument;
    ASSERT_TRUE(book->createTask(detail));
    tasks.at(8)->crossing = true;
    EXPECT_TRUE(main->hasOppositeOrder(kInstrument, kBuy, 100.0));
    EXPECT_FALSE(sub->hasOppositeOrder(kInstrument, kBuy, 100.0));
}

}  // namespace
}  // namespace accountbook
