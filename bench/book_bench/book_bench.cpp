// Times the instrument book's hot paths: a quote whose last price has not moved (against a plain
// quote copy), a quote that moved and a closing trade with its rebuild, each at 200 and 1,000
// position details with 10 unfinished tasks, 50 live orders and 10 books in the account. Both
// moved paths walk the details, so 1,000 details should cost about five times 200. Then a moved
// quote on a logged-in 200-detail book with stop-loss settings that never fire, against the same
// book with none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BestTime.h"
#include "BookingKit.h"
#include "FakeScriptedTask.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderStopLoss.h"
#include "books/TraderSubAccount.h"

using namespace zaduviriv;

namespace {

using benchtime::bestNs;
using benchtime::keep;
using benchtime::kRounds;

constexpr const char* kInstrument = "rb2405";
constexpr const char* kToday = "20240105";

DealDetail closingTrade(int n) {
    DealDetail d;
    d.InstrumentID = kInstrument;
    d.ExchangeID = "SHFE";
    d.TradeID = "c" + std::to_string(n);
    d.Direction = '1';
    d.OffsetFlag = '4';
    d.HedgeFlag = '1';
    d.Price = 101;
    d.Volume = 1;
    d.TradeDate = kToday;
    d.TradingDay = kToday;
    return d;
}

CFtPriceData quoteAt(double last) {
    CFtPriceData q;
    q.InstrumentID = kInstrument;
    q.LastPrice = last;
    q.PreSettlementPrice = 100;
    q.BidPrice1 = last - 1;
    q.AskPrice1 = last + 1;
    return q;
}

// An account book with the instrument book under test and nine others, on an inert client.
struct Bench {
    std::shared_ptr<CTraderClient> client;
    std::shared_ptr<CTraderSubAccount> owner;
    std::shared_ptr<CTraderInstrumentRef> book;
    fakes::ScriptedTaskFactory tasks;

    // allOpening: every task opens (the stop-loss tests look at opening tasks only).
    explicit Bench(int details, bool allOpening = false) {
        CAccountInfo account;
        account.m_nPlatformID = 1;
        account.m_nBrokerID = 9999;
        account.m_nAccountType = 0;
        account.m_strAccountID = "10086";
        client = std::make_shared<CTraderClient>(account, "inert");
        TraderTestAccess::setTaskFactory(client, tasks.factory());
        owner = TraderTestAccess::makeBook(client, CFtAccountConfig());
        for (int i = 0; i < 10; ++i) {
            const std::string id = i == 0 ? kInstrument : "rb24" + std::to_string(10 + i);
            auto ref = std::make_shared<CTraderInstrumentRef>(id, bookingkit::tenPercentInstrument(id), client, owner);
            TraderTestAccess::instrumentRefs(*owner)[id] = ref;
            if (i == 0) book = ref;
        }

        std::vector<PositionDetail> held;
        for (int i = 0; i < details; ++i) {
            PositionDetail p;
            p.InstrumentID = kInstrument;
            p.HedgeFlag = '1';
            p.Direction = i % 2 ? '1' : '0';
            p.OpenDate = "2024010" + std::to_string(1 + i % 4);
            p.TradeID = std::to_string(100000 + i);
            p.Volume = 100000;
            p.OpenPrice = 99;
            p.TradingDay = kToday;
            p.LastSettlementPrice = p.SettlementPrice = 100;
            p.CloseVolume = 0;
            p.CloseAmount = p.CloseProfit = p.Margin = 0;
            p.MarginRateByMoney = 0.1;
            p.MarginRateByVolume = 0;
            held.push_back(p);
        }
        book->initPositions(held);

        for (int i = 0; i < 10; ++i) {
            auto detail = std::make_shared<CFtTaskDetail>();
            detail->m_accountInfo = account;
            detail->m_nTaskId = 1 + i;
            detail->m_eStatus = TASK_RUNNING;
            detail->m_param.m_eOperationType = i % 2 && !allOpening ? OPT_CLOSE_TODAY_LONG : OPT_OPEN_LONG;
            detail->m_param.m_ePriceType = PRICE_FIXED;
            detail->m_param.m_dPrice = 100;
            detail->m_param.m_nHedgeFlag = '1';
            detail->m_param.m_strStockCode = kInstrument;
            detail->m_param.m_dTotalNum = 5;
            book->createTask(detail);
        }
        for (int i = 0; i < 50; ++i) {
            OrderDetail o;
            o.InstrumentID = kInstrument;
            o.RequestID = 1 + i;
            o.FrontID = 1;
            o.SessionID = 7;
            o.OrderRef = std::to_string(1 + i);
            o.Direction = i % 2 ? '1' : '0';
            o.CombOffsetFlag = i % 2 ? "1" : "0";
            o.CombHedgeFlag = "1";
            o.LimitPrice = 100;
            o.VolumeTotalOriginal = o.VolumeTotal = 2;
            o.VolumeTraded = 0;
            o.OrderStatus = '3';
            o.OrderSubmitStatus = '0';
            book->onOrder(o);
        }
        book->onPrice(quoteAt(100));
    }

    ~Bench() {
        TraderTestAccess::instrumentRefs(*owner).clear();
        TraderTestAccess::books(client).clear();
    }

    double tickChanged(int perRound) {
        const CFtPriceData up = quoteAt(101), down = quoteAt(100);
        return bestNs(perRound, [&](int i) { book->onPrice(i % 2 ? down : up); });
    }

    // Stop-loss settings that the ticks of tickChanged never meet: an entry for the instrument (both
    // sides, older positions too; the positions opened at 99, the tasks at 100) and a minimum
    // capital far below the equity.
    void enableStopLoss() {
        CTraderStopLoss& s = *TraderTestAccess::stopLoss(*owner);
        CFtInstrumentStopLoss entry;
        entry.m_bEnabled = true;
        entry.m_dMaxLoss = 50;
        entry.m_bStopYesterday = true;
        s.m_instrumentStopLossMap[kInstrument] = entry;
        s.m_bEnableMinCapital = true;
        s.m_dMinCapital = 1000000;
        owner->getAccountDetail()->m_dPreBalance = 1e9;
    }

    void disableStopLoss() { *TraderTestAccess::stopLoss(*owner) = CTraderStopLoss(); }

    double dealClose(int perRound) {
        std::vector<DealDetail> deals;
        for (int i = 0; i < perRound * kRounds; ++i) deals.push_back(closingTrade(i));
        return bestNs(perRound, [&](int i) { book->onDeal(deals[i]); });
    }
};

}  // namespace

int main() {
    Bench small(200), large(1000);

    // An unmoved last price: one comparison and one quote copy, against the copy alone.
    const CFtPriceData same = quoteAt(100);
    CFtPriceData stored;
    const double copyNs = bestNs(200000, [&](int) {
        stored = same;
        keep(stored);
    });
    const double unchangedNs = bestNs(200000, [&](int) { small.book->onPrice(same); });

    const double changed200 = small.tickChanged(2000), changed1000 = large.tickChanged(400);
    const double deal200 = small.dealClose(200), deal1000 = large.dealClose(200);

    // The stop-loss tests run only once the client is initialised. Settings off and on in turns,
    // the best of each.
    Bench stop(200, true);
    TraderTestAccess::setReady(stop.client);
    double stopOffNs = 1e300, stopOnNs = 1e300;
    for (int turn = 0; turn < 3; ++turn) {
        stop.disableStopLoss();
        stopOffNs = std::min(stopOffNs, stop.tickChanged(2000));
        stop.enableStopLoss();
        stopOnNs = std::min(stopOnNs, stop.tickChanged(2000));
    }

    std::printf("quote copy                     %10.1f ns\n", copyNs);
    std::printf("quote, last price unmoved      %10.1f ns\n", unchangedNs);
    std::printf("quote, last price moved,  200  %10.1f ns\n", changed200);
    std::printf("quote, last price moved, 1000  %10.1f ns\n", changed1000);
    std::printf("closing trade,  200 details    %10.1f ns\n", deal200);
    std::printf("closing trade, 1000 details    %10.1f ns\n", deal1000);
    std::printf("quote moved, stop loss off     %10.1f ns\n", stopOffNs);
    std::printf("quote moved, stop loss on      %10.1f ns\n", stopOnNs);
    std::printf("ratio time_tick_unchanged %.4f\n", unchangedNs / copyNs);
    std::printf("ratio time_tick_changed_scale %.4f\n", changed1000 / (5 * changed200));
    std::printf("ratio time_deal_close_scale %.4f\n", deal1000 / (5 * deal200));
    std::printf("ratio time_tick_stoploss_on_vs_off %.4f\n", stopOnNs / stopOffNs);
    return 0;
}
