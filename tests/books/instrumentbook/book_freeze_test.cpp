// What live orders and unfinished tasks hold back in an instrument book: close volumes of the
// position statistics, margins and commissions.
#include <gtest/gtest.h>

#include "BookFixture.h"

namespace booktest {
namespace {

// Works on the main account's own instrument book, with hedge flag '1' in the helpers. Freezes
// from orders and freezes from tasks land in separate fields, so each kind can be checked without
// the other.
class FreezeTest : public BookTest {
protected:
    void SetUp() override {
        // The base SetUp makes the client and the main book, so it has to run before an instrument
        // book is asked for.
        BookTest::SetUp();
        ref = addInstrumentBook(main);
    }
    // Today's and the history position of (direction, hedge '1').
    void holdPositions(int direction, int today, int history) {
        // This is the record the book itself holds, so the writes are what the next freeze
        // calculation sees. ref->clear() drops it, and a test that clears must set its positions
        // again.
        const auto s = ref->getPositionStatics(direction, '1');
        s->m_nTodayPosition = today;
        s->m_nHistoryPosition = history;
    }
    // A side not used before is made here with zeros, so a check for 0 needs no null test.
    std::shared_ptr<CFtPositionStatics> side(int direction) { return ref->getPositionStatics(direction, '1'); }

    std::shared_ptr<CTraderInstrumentRef> ref;
};

// Close volume is frozen for the untraded part, commission for the whole order: 5 lots with 2
// traded hold back 3, but the close-today fee is 5 x 4000 x 10 x 0.0003 = 60. Opening orders
// freeze margin as well: selling 2 gives 2 x 4000 x 10 x 0.12 = 9600.
TEST_F(FreezeTest, LiveOrdersFreezeCloseVolumesMarginAndCommissionUnlessAnUnfinishedTaskOwnsThem) {
    struct Case {
        const char* name;
        int direction;
        const char* offset;
        int volume, traded;
        int ownerStatus;  // 0: no task claims the order
        int todayClose, historyClose;
        double margin, commission;
    };
    const Case cases[] = {
        {"close today", '1', "3", 5, 2, 0, 3, 0, 0, 5 * 4000 * kMultiple * kCloseTodayFee},
        {"close today, task", '1', "3", 5, 2, TASK_RUNNING, 0, 0, 0, 0},
        {"close today, finished task", '1', "3", 5, 2, TASK_FINISHED, 3, 0, 0, 5 * 4000 * kMultiple * kCloseTodayFee},
        {"close", '1', "1", 5, 2, 0, 0, 3, 0, 5 * 4000 * kMultiple * kCloseFee},
        {"sell open", '1', "0", 2, 0, 0, 0, 0, 2 * 4000 * kMultiple * kShortMargin, 2 * 4000 * kMultiple * kOpenFee},
        {"buy open, task", '0', "0", 2, 0, TASK_PAUSED, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share request id 1 and task id 1. Without the clear, an order would update the
        // previous row's record and createTask would refuse the held id.
        ref->clear();
        if (c.ownerStatus != 0) {
            tasks.onCreate = [](fakes::ScriptedTask& t) { t.claimOrder = [](const auto&) { return true; }; };
            // Made running whatever the row says, because a task that is already finished is not
            // asked to claim an order.
            ref->createTask(taskRecord(1, OPT_OPEN_LONG, 0, ETaskStatus(TASK_RUNNING)));
            ref->onOrder(brokerOrder(1, c.direction, c.offset, c.volume, c.traded));
            // The task's state decides at the next recomputation.
            ref->getTasks().at(1)->getTaskDetail()->m_eStatus = ETaskStatus(c.ownerStatus);
            // Writing the status into the record triggers nothing, so the order freezes are
            // recomputed by hand.
            ref->updateOrderFrozen();
        } else {
            ref->onOrder(brokerOrder(1, c.direction, c.offset, c.volume, c.traded));
        }
        // A sell closes long and a buy closes short, so the frozen close volume sits on the side
        // opposite to the order's direction.
        const auto closed = side(c.direction == '1' ? '0' : '1');
        EXPECT_EQ(closed->m_nTodayCloseFrozen, c.todayClose);
        EXPECT_EQ(closed->m_nHistoryCloseFrozen, c.historyClose);
        EXPECT_EQ(side(c.direction)->m_nTodayCloseFrozen, 0);
        EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dFrozenMargin, c.margin);
        EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dFrozenCommission, c.commission);
    }
}

// With 2 lots of today and 1 of history, types 6 and 8 take today's first and 7 and 9 history
// first: volume 2 splits into 2 + 0 or 1 + 1. Types 10 to 13 close what is there and open the
// rest, so type 13 with volume 4 closes 3 and opens 1. A plain close beyond the position, such as
// type 1 with volume 5, freezes just the 1 lot it finds.
TEST_F(FreezeTest, EachOperationTypeFreezesItsCloseVolumesAndTheMarginOfWhatItOpens) {
    struct Case {
        int type;
        double volume;
        int closedSide;
        int todayClose, historyClose;
        int ownSide;
        int ownOpen;
        double margin, commission;
    };
    // Long 5 is 5 x 4000 x 10 x 0.1 = 20000 and short 5 is 24000. The closing part of a task adds
    // no money, so close-then-open rows expect the sums of their opened lots alone.
    const double longFive = 5 * 4000 * kMultiple * kLongMargin, shortFive = 5 * 4000 * kMultiple * kShortMargin;
    const double longTwo = 2 * 4000 * kMultiple * kLongMargin, shortTwo = 2 * 4000 * kMultiple * kShortMargin;
    const double feeFive = 5 * 4000 * kMultiple * kOpenFee, feeTwo = 2 * 4000 * kMultiple * kOpenFee;
    // Both sides hold 2 today and 1 from history.
    const Case cases[] = {
        {0, 5, '1', 0, 0, '0', 5, longFive, feeFive},
        {1, 5, '0', 0, 1, '1', 0, 0, 0},
        {2, 5, '0', 2, 0, '1', 0, 0, 0},
        {3, 5, '0', 0, 0, '1', 5, shortFive, feeFive},
        {4, 5, '1', 0, 1, '0', 0, 0, 0},
        {5, 5, '1', 2, 0, '0', 0, 0, 0},
        {6, 5, '0', 2, 1, '1', 0, 0, 0},
        {6, 2, '0', 2, 0, '1', 0, 0, 0},
        {7, 5, '0', 2, 1, '1', 0, 0, 0},
        {7, 2, '0', 1, 1, '1', 0, 0, 0},
        {8, 2, '1', 2, 0, '0', 0, 0, 0},
        {9, 2, '1', 1, 1, '0', 0, 0, 0},
        {10, 5, '0', 2, 1, '1', 2, shortTwo, feeTwo},
        {11, 5, '0', 2, 1, '1', 2, shortTwo, feeTwo},
        {12, 5, '1', 2, 1, '0', 2, longTwo, feeTwo},
        {13, 2, '1', 1, 1, '0', 0, 0, 0},
        {13, 4, '1', 2, 1, '0', 1, 1 * 4000 * kMultiple * kLongMargin, 1 * 4000 * kMultiple * kOpenFee},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " volume " + std::to_string(c.volume));
        ref->clear();
        holdPositions('0', 2, 1);
        holdPositions('1', 2, 1);
        // The task goes straight to the calculation and is not registered in the book, so no other
        // task's freeze mixes in.
        fakes::ScriptedTask task(taskRecord(1, c.type, c.volume));
        // Starting from -1 proves that the call writes both results, even when they are zero.
        double margin = -1, commission = -1;
        ref->calcTaskFrozenOf(task, margin, commission);
        EXPECT_DOUBLE_EQ(margin, c.margin);
        EXPECT_DOUBLE_EQ(commission, c.commission);
        EXPECT_EQ(side(c.closedSide)->m_nTodayTaskCloseFrozen, c.todayClose);
        EXPECT_EQ(side(c.closedSide)->m_nHistoryTaskCloseFrozen, c.historyClose);
        EXPECT_EQ(side(c.ownSide)->m_nTodayTaskOpenFrozen, c.ownOpen);
        EXPECT_EQ(side(c.ownSide)->m_nTodayTaskCloseFrozen + side(c.ownSide)->m_nHistoryTaskCloseFrozen, 0);
        EXPECT_EQ(side(c.closedSide)->m_nTodayTaskOpenFrozen, 0);
    }
}

// Task freezes are worked out in id order, so a close can draw on the opens before it. Only the
// open volume shrinks, from 4 to 2; the margin stays at 4 x 4000 x 10 x 0.1 = 16000 for all 4
// lots.
TEST_F(FreezeTest, ACloseWithoutFreePositionTakesTheRestOffAnEarlierTasksOpenFreeze) {
    holdPositions('0', 3, 0);
    // Task 1 opens 4 long; task 2 closes 5 of today's long: 3 from the position, 2 off task 1.
    ref->createTask(taskRecord(1, OPT_OPEN_LONG, 4));
    ref->createTask(taskRecord(2, OPT_CLOSE_TODAY_LONG, 5));
    EXPECT_EQ(side('0')->m_nTodayTaskCloseFrozen, 3);
    EXPECT_EQ(side('0')->m_nTodayTaskOpenFrozen, 2);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, 4 * 4000 * kMultiple * kLongMargin);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenCommission, 4 * 4000 * kMultiple * kOpenFee);
    EXPECT_DOUBLE_EQ(main->getAccountDetail()->m_dTaskFrozenMaergin, 4 * 4000 * kMultiple * kLongMargin);

    // In the other id order the close comes first and finds no open freeze yet.
    ref->clear();
    holdPositions('0', 3, 0);
    ref->createTask(taskRecord(1, OPT_CLOSE_TODAY_LONG, 5));
    ref->createTask(taskRecord(2, OPT_OPEN_LONG, 4));
    EXPECT_EQ(side('0')->m_nTodayTaskCloseFrozen, 3);
    // The 2 lots the close could not cover are not carried forward, so the later open keeps its
    // full 4.
    EXPECT_EQ(side('0')->m_nTodayTaskOpenFrozen, 4);

    // A finished task freezes nothing.
    ref->getTasks().at(2)->getTaskDetail()->m_eStatus = TASK_CANCELLED;
    ref->updateTaskFrozen();
    EXPECT_EQ(side('0')->m_nTodayTaskOpenFrozen, 0);
    // The task still running is a close, which freezes no margin.
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, 0);
}

// The fixture's cache has rates for this instrument, so the zeros come from the missing quote. The
// lots are still reserved, which keeps the volume side right while the price is unknown.
TEST_F(FreezeTest, ATaskWithoutQuoteOrRatesFreezesVolumeButNoMoney) {
    // Price from the quote (none yet): margin and commission cannot be computed.
    auto record = taskRecord(1, OPT_OPEN_SHORT, 3);
    record->m_param.m_ePriceType = PRICE_LAST;
    ref->createTask(record);
    EXPECT_EQ(side('1')->m_nTodayTaskOpenFrozen, 3);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenMargin, 0);
    EXPECT_DOUBLE_EQ(ref->getAccountDynamics()->m_dTaskFrozenCommission, 0);
}

TEST_F(FreezeTest, StatisticsAreMadeOnDemandWithTheOwnersIdentity) {
    const auto s = ref->getPositionStatics('1', '2');
    // The second call must return the same record, not an equal one, so that freezes and positions
    // written through either pointer meet in one place.
    EXPECT_EQ(ref->getPositionStatics('1', '2'), s);
    EXPECT_EQ(s->m_accountInfo, main->getAccountInfo());
    EXPECT_EQ(s->m_strInstrumentID, kInstrument);
    EXPECT_EQ(s->m_nDirection, '1');
    EXPECT_EQ(s->m_nHedgeFlag, '2');
    EXPECT_EQ(s->m_nTodayPosition, 0);
    EXPECT_FALSE(s->m_strTagKey.empty());
    EXPECT_EQ(ref->getPositionStaticsMap().size(), 1u);
}

}  // namespace
}  // namespace booktest
