// The instrument book's running indexes (unfinished tasks, open orders, held positions, opened
// volume by side) against the whole day's walks: after every step of a trading day the figures
// the book gives from its indexes equal, to the bit, the ones a walk over all its records gives.
#include <cstring>
#include <functional>
#include <map>

#include "BookingFixture.h"
#include "FakeScriptedTask.h"
#include "records/OrderRules.h"
#include "records/Valuation.h"

namespace booking {
namespace {

using Side = std::pair<int, int>;

// The figures of one side's statistic that the indexes feed.
struct SideFigures {
    // Volumes in contracts, split by whether a position was opened today or earlier; the task
    // counts are what unfinished tasks have frozen.
    int todayPosition = 0, historyPosition = 0, openVolume = 0;
    int todayTaskClose = 0, historyTaskClose = 0, todayTaskOpen = 0;
    double todayOpenCost = 0, historyOpenCost = 0, todayPositionCost = 0, historyPositionCost = 0, margin = 0,
           closeFloat = 0;
    // The doubles are compared with ==, without a tolerance, so a sum added up in another order
    // can already fail. Zero and -0 count as equal here, unlike in the position rows.
    bool operator==(const SideFigures& o) const {
        return todayPosition == o.todayPosition && historyPosition == o.historyPosition &&
               openVolume == o.openVolume && todayTaskClose == o.todayTaskClose &&
               historyTaskClose == o.historyTaskClose && todayTaskOpen == o.todayTaskOpen &&
               todayOpenCost == o.todayOpenCost && historyOpenCost == o.historyOpenCost &&
               todayPositionCost == o.todayPositionCost && historyPositionCost == o.historyPositionCost &&
               margin == o.margin && closeFloat == o.closeFloat;
    }
};

// Lets a failed comparison print readable figures. At a stream's default precision two values that
// differ in their last bits can print alike, so equal looking output does not mean the comparison
// was wrong.
std::ostream& operator<<(std::ostream& out, const SideFigures& f) {
    return out << "pos " << f.todayPosition << "/" << f.historyPosition << " open " << f.openVolume << " task "
               << f.todayTaskClose << "/" << f.historyTaskClose << "/" << f.todayTaskOpen << " cost "
               << f.todayOpenCost << "/" << f.historyOpenCost << "/" << f.todayPositionCost << "/"
               << f.historyPositionCost << " margin " << f.margin << " float " << f.closeFloat;
}

// A position's valued fields as bits (a -0 profit differs from 0 in a saved record), in key order.
using PositionBits = std::vector<std::vector<uint64_t>>;

// Gives one row of nine values for each map entry, closed positions included. The keys and the
// volumes are not written, so two maps compare equal by row count, row order and values alone.
PositionBits positionBits(const CTraderInstrumentRef::PositionMap& positions) {
    PositionBits out;
    for (const auto& entry : positions) {
        const CFtPositionDetail& p = *entry.second;
        std::vector<uint64_t> row;
        for (double v : {p.m_dPositionProfit, p.m_dFloatProfit, p.m_dInstrumentValue, p.m_dSettlementPrice,
                         p.m_dLastSettlementPrice, p.m_dCloseProfit, p.m_dMargin, p.m_dPositionCost, p.m_dOpenCost}) {
            // Copying the bytes into an integer makes the later comparison one of bit patterns,
            // where even equal NaN patterns match, which they would not as doubles.
            uint64_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            row.push_back(bits);
        }
        out.push_back(row);
    }
    return out;
}

// One day's figures at one moment. fromIndexes and walked both fill this whole set, and the test
// compares them field by field, so a figure added here needs a line in both and an expectation in
// the step loop.
struct Figures {
    std::map<Side, SideFigures> sides;
    PositionBits positions;
    double taskMargin = 0, taskCommission = 0, currMargin = 0, positionProfit = 0, instrumentValue = 0;
    // Task ids in the order the book's maps give them; the comparison covers that order too.
    std::vector<int> unfinished;
    std::vector<bool> opposite;  // hasOppositeOrder over the probes below
};

const std::vector<std::pair<int, double>> kProbes = {{kBuy, 99}, {kBuy, 100.4}, {kBuy, 102}, {kSell, 99},
                                                     {kSell, 100.4}, {kSell, 102}};

// Tasks differ just in id, operation and volume. They start as running, so the book counts them as
// unfinished unless the caller changes the status before handing the record over.
std::shared_ptr<CFtTaskDetail> taskRecord(int id, EOperationType operation, double volume) {
    auto t = std::make_shared<CFtTaskDetail>();
    t->m_accountInfo = mainAccount();
    t->m_nTaskId = id;
    t->m_eStatus = TASK_RUNNING;
    t->m_param.m_eOperationType = operation;
    t->m_param.m_ePriceType = PRICE_FIXED;
    t->m_param.m_dPrice = 100.3;
    t->m_param.m_nHedgeFlag = kSpeculation;
    t->m_param.m_dTotalNum = volume;
    return t;
}

OrderDetail order(int requestId, int direction, const std::string& offset, int volume, double price, int traded,
                  int status) {
    return bookingkit::brokerOrder(kInstrument, requestId, direction, offset, volume, price, traded, status);
}

// Runs a book on scripted tasks and offers two ways to the same figures: fromIndexes asks the
// book, walked adds them up from its records.
struct IndexesTest : BookFixture {
    fakes::ScriptedTaskFactory tasks;

    void SetUp() override {
        BookFixture::SetUp();
        // The factory has to be in place before the first createTask, because setStatus later
        // looks up the book's tasks in it by id.
        TraderTestAccess::setTaskFactory(client, tasks.factory());
    }

    // Writes the status into the task's own record and then tells the book. The walk reads the
    // record directly, so without the second call the index would have no notice of the change and
    // the two results could part.
    void setStatus(int id, ETaskStatus status) {
        tasks.task(id)->getTaskDetail()->m_eStatus = status;
        book->onTaskChanged(tasks.task(id));
    }

    // The book's figures: a rebuild and a task freeze from its indexes.
    Figures fromIndexes() {
        // The order matters: the rebuild renews the side statistics and calcTaskFrozen the volumes
        // frozen by tasks, and readSides can copy them only after both.
        book->rebuildPositionStatics();
        Figures f;
        book->calcTaskFrozen(f.taskMargin, f.taskCommission);
        readSides(f);
        f.currMargin = dynamics().m_dCurrMargin;
        f.positions = positionBits(book->getPositions());
        f.positionProfit = dynamics().m_dPositionProfit;
        f.instrumentValue = dynamics().m_dInstrumentValue;
        for (const auto& entry : book->getUnfinishedTasks()) f.unfinished.push_back(entry.first);
        for (const auto& probe : kProbes) f.opposite.push_back(book->hasOppositeOrder(probe.first, probe.second));
        return f;
    }

    // The same figures by walking every task, order, deal and position of the day in key order.
    Figures walked() {
        // Call this after fromIndexes, not before: it revalues the profits and resets the frozen
        // volumes in the book's own statistics, so it would otherwise overwrite the figures under
        // test.
        Figures f;
        // Every position valued again at the latest quote, on copies.
        CTraderInstrumentRef::PositionMap copies;
        for (const auto& entry : book->getPositions()) {
            auto copy = std::make_shared<CFtPositionDetail>(*entry.second);
            // The day's first steps come before its first quote; as long as the book holds none,
            // the copies keep the values they were booked with.
            if (book->getLatestQuote()) updatePositionProfit(book->getLatestQuote(), instrument, *copy);
            copies.emplace(entry.first, copy);
        }
        f.positions = positionBits(copies);
        // The whole walk of the profits, and of the statistics from it.
        book->updatePositionProfits();
        f.positionProfit = dynamics().m_dPositionProfit;
        f.instrumentValue = dynamics().m_dInstrumentValue;
        // The volumes frozen by tasks are cleared first because calcTaskFrozenOf puts them back
        // task by task below; without this they would come on top of what the last freeze left.
        for (const auto& entry : book->getPositionStaticsMap()) {
            CFtPositionStatics& s = *entry.second;
            s.m_nTodayTaskCloseFrozen = s.m_nHistoryTaskCloseFrozen = s.m_nTodayTaskOpenFrozen = 0;
        }
        for (const auto& entry : book->getTasks()) {
            // This leans on the order of the enum: any status from TASK_FINISHED upwards counts as
            // ended, and its task freezes nothing.
            if (!entry.second || entry.second->getTaskDetail()->m_eStatus >= TASK_FINISHED) continue;
            f.unfinished.push_back(entry.first);
            double margin = 0, commission = 0;
            book->calcTaskFrozenOf(*entry.second, margin, commission);
            // An unset amount marks a missing figure and must not enter the sum as a number.
            if (!isUnsetDouble(margin)) f.taskMargin += margin;
            if (!isUnsetDouble(commission)) f.taskCommission += commission;
        }
        // From this reading just the frozen volumes are kept; the loop below clears the other
        // figures, which are then summed from positions and deals. It also brings in sides that
        // have a statistic but no position, so both maps have the same keys.
        readSides(f);
        for (auto& side : f.sides) {
            SideFigures& s = side.second;
            s.todayPosition = s.historyPosition = s.openVolume = 0;
            s.todayOpenCost = s.historyOpenCost = s.todayPositionCost = s.historyPositionCost = s.margin =
                s.closeFloat = 0;
        }
        // Read anew at each call, since a late step changes the multiple and the costs of
        // positions booked earlier must follow it.
        const double multiple = instrument->m_spDetail->VolumeMultiple;
        // Floating point sums depend on the order of adding, so the walk goes by key. When a6
        // arrives and sorts before opens already summed, adding it at the end of a running sum
        // could differ in the last bit.
        for (const auto& entry : book->getPositions()) {
            const CFtPositionDetail& p = *entry.second;
            // A side without a statistic in the book is created here and then shows up as a
            // surplus key in the comparison.
            SideFigures& s = f.sides[{p.m_nDirection, p.m_nHedgeFlag}];
            if (p.m_nVolume != 0) {
                const bool today = isOpenedToday(p);
                // A position opened today costs its open price, an older one the last settlement
                // price. For y1, with 3 contracts opened at 97.3, settled at 100.1 and a multiple
                // of 10, the open cost is 2919 and the position cost 3003. The factors are
                // multiplied in a fixed order, as regrouping them could change the last bit.
                const double cost = today ? p.m_dOpenPrice : p.m_dLastSettlementPrice;
                (today ? s.todayPosition : s.historyPosition) += p.m_nVolume;
                (today ? s.todayOpenCost : s.historyOpenCost) += p.m_nVolume * p.m_dOpenPrice * multiple;
                (today ? s.todayPositionCost : s.historyPositionCost) += p.m_nVolume * cost * multiple;
                double margin = 0;
                // The side's margin is worked out afresh from the instrument's present rates,
                // whereas currMargin below adds the margins stored in the positions. If no margin
                // can be calculated, the position adds none.
                if (calcPositionMargin(p, margin, instrument)) s.margin += margin;
            }
            // Outside the volume check on purpose: a position closed down to 0 still carries its
            // close profit.
            if (!utils::isUnset(p.m_dCloseProfit)) s.closeFloat += p.m_dCloseProfit;
            if (!utils::isUnset(p.m_dMargin)) f.currMargin += p.m_dMargin;
        }
        // Opened volume counts the day's opening deals whether or not they were closed since, so
        // yesterday's positions stay out of it. After t1 and t2 the buy side has 2 + 3 = 5, and
        // later closes leave that as it is.
        for (const auto& entry : book->getDeals())
            if (entry.second->m_nOffsetFlag == '0')
                f.sides[{entry.second->m_nDirection, entry.second->m_nHedgeFlag}].openVolume += entry.second->m_nVolume;
        for (const auto& probe : kProbes) {
            bool crosses = false;
            for (const auto& entry : book->getOrders()) {
                const CFtOrderDetail& o = *entry.second;
                // An order matters to a probe if it is on the other side and not finished, whether
                // untouched or partly traded.
                if (o.m_nDirection == probe.first || isOrderFinished(o.m_nOrderStatus, o.m_nOrderSubmitStatus)) continue;
                // A price equal to the order's limit already crosses.
                crosses |= probe.first == kBuy ? probe.second >= o.m_dLimitPrice : probe.second <= o.m_dLimitPrice;
            }
            f.opposite.push_back(crosses);
        }
        return f;
    }

    // Copies the numbers out instead of keeping pointers, because walked changes the same
    // statistics after the first set of figures was taken.
    void readSides(Figures& f) {
        for (const auto& entry : book->getPositionStaticsMap()) {
            const CFtPositionStatics& s = *entry.second;
            SideFigures& out = f.sides[entry.first];
            out.todayPosition = s.m_nTodayPosition;
            out.historyPosition = s.m_nHistoryPosition;
            out.openVolume = s.m_nOpenVolume;
            out.todayTaskClose = s.m_nTodayTaskCloseFrozen;
            out.historyTaskClose = s.m_nHistoryTaskCloseFrozen;
            out.todayTaskOpen = s.m_nTodayTaskOpenFrozen;
            out.todayOpenCost = s.m_dTodayOpenCost;
            out.historyOpenCost = s.m_dHistoryOpenCost;
            out.todayPositionCost = s.m_dTodayPositionCost;
            out.historyPositionCost = s.m_dHistoryPositionCost;
            out.margin = s.m_dMargin;
            out.closeFloat = s.m_dClostFloat;
        }
    }
};

// One book lives through the whole day, so an index that goes wrong in one step also shows in the
// steps after it. The steps depend on their order: closes need the positions that earlier steps
// opened.
TEST_F(IndexesTest, EveryStepOfADayGivesTheFiguresOfTheWholeWalk) {
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"yesterday's positions",
         [&] {
             book->initPositions({heldPosition("y1", kBuy, 3, kYesterday, 97.3, 100.1),
                                  heldPosition("y2", kBuy, 2, kYesterday, 98.9, 100.1),
                                  heldPosition("y3", kSell, 4, kYesterday, 101.7, 100.1)});
         }},
        {"tasks: two opening, a close today first, a close yesterday first, one finished",
         [&] {
             book->createTask(taskRecord(1, OPT_OPEN_LONG, 5));
             book->createTask(taskRecord(2, OPT_CLOSE_LONG_TODAY_FIRST, 4));
             // Task 3 has ended before the book receives it, so it must not appear as unfinished
             // or freeze anything, although it comes in the same way as the others.
             auto finished = taskRecord(3, OPT_OPEN_SHORT, 7);
             finished->m_eStatus = TASK_FINISHED;
             book->createTask(finished);
             book->createTask(taskRecord(4, OPT_OPEN_SHORT_CLOSE_YESTERDAY_FIRST, 6));
             book->createTask(taskRecord(5, OPT_OPEN_SHORT, 2));
         }},
        {"orders: live, partly traded, cancelled", [&] {
             // Three states at once: the buy has no trades, the close has 1 of 3 traded, and the
             // last sell is over before it could block a probe.
             book->onOrder(order(1, kBuy, "0", 4, 100.2, 0, '3'));
             book->onOrder(order(2, kSell, "3", 3, 101.1, 1, '1'));
             book->onOrder(order(3, kSell, "0", 2, 99.5, 0, '5'));
         }},
        {"today's opening deals", [&] {
             // These are today's longs and shorts that the later closes take from; c1 takes 1 of
             // t1's 2 contracts, and c3 uses up y2 before it reaches the rest of t1 and then t2.
             book->onDeal(trade("t1", kBuy, '0', 2, 100.2));
             book->onDeal(trade("t2", kBuy, '0', 3, 100.7));
             book->onDeal(trade("t3", kSell, '0', 1, 101.3));
         }},
        {"a quote", [&] { book->onPrice(quoteAt(100.9, 100.1)); }},
        {"a close of today's takes part of the first", [&] { book->onDeal(trade("c1", kSell, '3', 1, 101.3)); }},
        {"the live order fills, the partly traded one is cancelled", [&] {
             // Both orders end here, one by filling and one by cancelling, after which no probe
             // finds a live order to cross.
             book->onOrder(order(1, kBuy, "0", 4, 100.2, 4, '0'));
             book->onOrder(order(2, kSell, "3", 3, 101.1, 1, '5'));
         }},
        {"a close of yesterday's empties the first", [&] { book->onDeal(trade("c2", kSell, '4', 3, 99.8)); }},
        {"a close history first runs into today's", [&] { book->onDeal(trade("c3", kSell, '1', 4, 100.6)); }},
        {"the opening task finishes, the close is cancelled", [&] {
             // Two different ways to end, through the same notification; tasks 4 and 5 go on until
             // the withdrawal at the end.
             setStatus(1, TASK_FINISHED);
             setStatus(2, TASK_CANCELLED);
         }},
        {"a quote with a new previous settlement", [&] { book->onPrice(quoteAt(99.4, 99.9)); }},
        {"a short close of yesterday's and a new open", [&] {
             // Buying 4 with a close of yesterday's uses up the whole of y3, and t4 then starts
             // the short side again with today's price.
             book->onDeal(trade("c4", kBuy, '4', 4, 99.2));
             book->onDeal(trade("t4", kSell, '0', 2, 99.3));
         }},
        {"a taken-off adjustment of today's", [&] {
             CFtPositionAdjust adjust;
             adjust.m_strInstrumentID = kInstrument;
             adjust.m_nDirection = kBuy;
             adjust.m_nHedgeFlag = kSpeculation;
             adjust.m_bIsToday = true;
             // A negative volume takes contracts away, here without any deal, so opened volume,
             // which is counted from deals, stays as it was.
             adjust.m_nVolume = -1;
             book->adjustPosition(adjust, {});
         }},
        {"an unmoved last price with a new previous settlement, then an open at the end", [&] {
             // The last price is still 99.4, and just the previous settlement goes from 99.9 to
             // 99.7. The walk values its copies at this quote all the same, so the book may not go
             // by the last price alone.
             book->onPrice(quoteAt(99.4, 99.7));
             book->onDeal(trade("t5", kBuy, '0', 2, 99.6));
         }},
        {"an open that sorts before the opens summed", [&] { book->onDeal(trade("a6", kSell, '0', 3, 99.1)); }},
        {"a new margin rate, then an open", [&] {
             // The row is replaced by a changed copy, so anyone still holding the old row sees the
             // old rates. The margins of positions booked before have to move to the new rate
             // along with the one opened next.
             auto row = std::make_shared<MarginRateDetail>(*instrument->m_vMargins[0]);
             row->LongMarginRatioByMoney = 0.13;
             instrument->m_vMargins[0] = row;
             book->onMarginRateUpdated();
             book->onDeal(trade("t7", kBuy, '0', 1, 99.7));
         }},
        {"a rate row replaced unannounced, then an open", [&] {
             // Here onMarginRateUpdated is left out. The walk takes the rates from the instrument
             // each time, so margin sums kept from the old row would no longer match after the
             // next deal.
             auto row = std::make_shared<MarginRateDetail>(*instrument->m_vMargins[0]);
             row->ShortMarginRatioByMoney = 0.07;
             instrument->m_vMargins[0] = row;
             book->onDeal(trade("t8", kSell, '0', 1, 99.2));
         }},
        {"a new multiple, then an open", [&] {
             // Changed in place, from 10 to 5: costs summed earlier are now twice too high, and
             // adding t9 to them would mix two multiples.
             instrument->m_spDetail->VolumeMultiple = 5;
             book->onDeal(trade("t9", kBuy, '0', 2, 99.3));
         }},
        {"the rest is withdrawn", [&] { book->withdrawlAllTask("trader", "day end"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        // The book's figures are taken first, as the walk writes into the book. The next step
        // starts from what the walk left, and its rebuild renews the statistics.
        const Figures got = fromIndexes();
        const Figures want = walked();
        EXPECT_EQ(want.taskMargin, got.taskMargin);
        EXPECT_EQ(want.taskCommission, got.taskCommission);
        EXPECT_EQ(want.currMargin, got.currMargin);
        EXPECT_EQ(want.unfinished, got.unfinished);
        EXPECT_EQ(want.opposite, got.opposite);
        EXPECT_EQ(want.sides, got.sides);
        EXPECT_EQ(want.positions, got.positions);
        EXPECT_EQ(want.positionProfit, got.positionProfit);
        EXPECT_EQ(want.instrumentValue, got.instrumentValue);
    }
    // The day did reach what it means to test: closed and held positions, finished tasks, a
    // crossing order.
    EXPECT_EQ(std::vector<int>{}, fromIndexes().unfinished);
    // c2 sold exactly the 3 contracts of y1; the emptied position stays in the book as a record.
    EXPECT_EQ(0, position("y1", kBuy, kYesterday)->m_nVolume);
    // Of the ten longs in y1, y2, t1 and t2, the closes c1, c2 and c3 take eight and the
    // adjustment one more, which leaves one in t2.
    EXPECT_LT(0, position("t2")->m_nVolume);
}

// Positions read only now and then hold what valuing every position at each moving quote gives:
// the same day read after every step and read only at its end, to the bit. Bookings between
// quotes value their positions at the stored quote (one not moved enough to value the others).
using DeferredValuationTest = BookFixture;

TEST_F(DeferredValuationTest, PositionsReadLateAreValuedAsAtEveryQuote) {
    // Plays the day on a newly made book, so both runs start from the same state and differ solely
    // in how often the positions are read.
    const auto day = [this](bool readEveryStep) {
        makeInstrumentBook(instrument);
        book->initPositions({heldPosition("h1", kBuy, 3, kYesterday, 98, 100),
                             heldPosition("h2", kSell, 2, kYesterday, 103, 100)});
        const std::vector<std::function<void()>> steps = {
            [this] { book->onPrice(quoteAt(101)); },
            [this] { book->onDeal(trade("1", kBuy, '0', 2, 101)); },
            [this] { book->onPrice(quoteAt(101 + 1e-7)); },  // not moved: stored only
            [this] { book->onDeal(trade("2", kSell, '0', 1, 101)); },
            [this] { book->onPrice(quoteAt(99.5)); },
            [this] { book->onPrice(quoteAt(100.5)); },
            [this] { book->onDeal(trade("3", kSell, '3', 1, 100.5)); },  // closes today's long
            [this] { book->onDeal(trade("4", kBuy, '4', 2, 100.5)); },   // closes yesterday's short
            [this] { book->onPrice(quoteAt(97)); },  // below the closed ones' prices: their zeros turn
            [this] { book->onPrice(quoteAt(102, 100, 101.5)); },  // a settlement price
            [this] { book->onDeal(trade("5", kBuy, '0', 1, 102)); },
            [this] { book->onPrice(quoteAt(98, 99)); },  // a new previous settlement
            [this] { book->onPrice(quoteAt(96, 99)); },
            [this] { book->onDeal(trade("6", kSell, '1', 1, 96)); },
            [this] { book->onPrice(quoteAt(95, 99)); },
            [this] { book->onPrice(quoteAt(95 + 1e-7, 99)); },
            [this] { book->onDeal(trade("7", kBuy, '0', 1, 95)); },  // after the last moving quote
        };
        for (const auto& step : steps) {
            step();
            // The result is dropped; the read itself is what could change the later values.
            if (readEveryStep) book->getPositions();
        }
        return positionBits(book->getPositions());
    };
    // This run comes first and the one with reads last, since day replaces the book and the copies
    // below must come from the late one.
    const PositionBits late = day(false);
    // The last booking's rebuild valued the day at the stored quote: so does each copy here.
    CTraderInstrumentRef::PositionMap copies;
    for (const auto& entry : TraderTestAccess::positions(*book)) {
        auto copy = std::make_shared<CFtPositionDetail>(*entry.second);
        // The stored quote is the last one, 95 + 1e-7, which was too small a move to value the
        // positions by itself but is what the final booking used.
        updatePositionProfit(book->getLatestQuote(), instrument, *copy);
        copies.emplace(entry.first, copy);
    }
    // Two held positions and the four opened by deals 1, 2, 5 and 7. The closing deals add none,
    // and the emptied positions still count.
    ASSERT_EQ(6u, late.size());
    EXPECT_EQ(positionBits(copies), late);
    EXPECT_EQ(late, day(true));
}

}  // namespace
}  // namespace booking
