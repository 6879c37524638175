// Times the trader client's push path: an order push and a closing trade push through onPush
// (record decoding, the client lock, the dispatch and the traffic record) against the same body
// decoded by hand in one pass and handed straight to each book, on a client with a main account, ten
// sub-accounts and 50 instruments; and one emit copy of an order against hand-written copies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BestTime.h"
#include "BookingKit.h"
#include "TraderTestAccess.h"
#include "books/TraderInstrumentRef.h"
#include "books/TraderSubAccount.h"

using namespace zaduviriv;

namespace {

using benchtime::bestNs;
using benchtime::keep;
using benchtime::kRounds;

// The trades and the held position share this trading day, while the position's OpenDate is
// earlier, so what the trades close was opened on a previous day.
constexpr const char* kToday = "20240105";
// Calls per timed round. main builds kRounds * kPerRound bodies of each kind, so that every call
// has its own body ready; the arrays grow with this number.
constexpr int kPerRound = 2000;

// Index 0 gives "rb2400" and index 49 "rb2449". The bodies and the books both take their ids from
// here, so a push finds an instrument that the books hold.
std::string instrumentId(int i) { return "rb" + std::to_string(2400 + i); }

// The remainder i % 50 picks the instrument, the request, the reference and the system number
// together, so bodies 50 apart describe the same order: 0 and 50 are both "rb2400", reference "1",
// "sys0". The first 50 bodies therefore cover every order, and later ones repeat them unchanged.
bson::BSONObj orderBody(int i) {
    bson::BSONObjBuilder b;
    b.append("push_type", 1);
    b.append("InstrumentID", instrumentId(i % 50));
    b.append("ExchangeID", "SHFE");
    b.append("RequestID", 1 + i % 50);
    b.append("FrontID", 1);
    b.append("SessionID", 7);
    b.append("OrderRef", std::to_string(1 + i % 50));
    b.append("OrderSysID", "sys" + std::to_string(i % 50));
    b.append("UserProductInfo", "lmqv_pc");
    b.append("Direction", '0');
    b.append("CombOffsetFlag", "0");
    b.append("CombHedgeFlag", "1");
    b.append("LimitPrice", 100.0);
    b.append("VolumeTotalOriginal", 2);
    b.append("VolumeTotal", 2);
    b.append("VolumeTraded", 0);
    b.append("OrderStatus", '3');
    b.append("OrderSubmitStatus", '0');
    b.append("InsertTime", "09:00:00");
    return b.obj();
}

// One pass over the document, in whatever order its fields come. A name that is not listed, such
// as push_type, is skipped, and a listed field that is absent leaves the member as OrderDetail
// initialises it.
OrderDetail decodeOrder(const bson::BSONObj& d) {
    OrderDetail o;
    for (bson::BSONObjIterator it(d); it.more();) {
        const bson::BSONElement e = it.next();
        // A view into the document, so comparing names builds no string for each field; it must
        // not outlive the body.
        const std::string_view name = e.fieldNameView();
        // The first match ends the chain, so a field costs as many comparisons as its place in it:
        // InstrumentID takes one, InsertTime eighteen, and push_type fails all eighteen.
        if (name == "InstrumentID") o.InstrumentID = e.String();
        else if (name == "ExchangeID") o.ExchangeID = e.String();
        else if (name == "RequestID") o.RequestID = e.numberInt();
        else if (name == "FrontID") o.FrontID = e.numberInt();
        else if (name == "SessionID") o.SessionID = e.numberInt();
        else if (name == "OrderRef") o.OrderRef = e.String();
        else if (name == "OrderSysID") o.OrderSysID = e.String();
        else if (name == "UserProductInfo") o.UserProductInfo = e.String();
        else if (name == "Direction") o.Direction = e.numberInt();
        else if (name == "CombOffsetFlag") o.CombOffsetFlag = e.String();
        else if (name == "CombHedgeFlag") o.CombHedgeFlag = e.String();
        else if (name == "LimitPrice") o.LimitPrice = e.numberDouble();
        else if (name == "VolumeTotalOriginal") o.VolumeTotalOriginal = e.numberInt();
        else if (name == "VolumeTotal") o.VolumeTotal = e.numberInt();
        else if (name == "VolumeTraded") o.VolumeTraded = e.numberInt();
        else if (name == "OrderStatus") o.OrderStatus = e.numberInt();
        else if (name == "OrderSubmitStatus") o.OrderSubmitStatus = e.numberInt();
        else if (name == "InsertTime") o.InsertTime = e.String();
    }
    return o;
}

// Every trade hits instrument 0, the one in which the main account holds a position. Direction '1'
// is opposite to that position's '0', and the hedge flags agree, so each trade closes one lot of
// it.
bson::BSONObj tradeBody(int i) {
    bson::BSONObjBuilder b;
    b.append("push_type", 2);
    b.append("InstrumentID", instrumentId(0));
    b.append("ExchangeID", "SHFE");
    // The number makes each trade and its order distinct, so no body repeats an earlier deal.
    b.append("TradeID", "c" + std::to_string(i));
    b.append("OrderSysID", "sys" + std::to_string(i));
    b.append("Direction", '1');
    b.append("OffsetFlag", '1');
    b.append("HedgeFlag", '1');
    b.append("Price", 101.0);
    b.append("Volume", 1);
    b.append("TradeDate", kToday);
    b.append("TradingDay", kToday);
    b.append("TradeTime", "09:00:01");
    return b.obj();
}

// Works as decodeOrder does, for the twelve trade fields; push_type is again passed over.
DealDetail decodeDeal(const bson::BSONObj& d) {
    DealDetail t;
    for (bson::BSONObjIterator it(d); it.more();) {
        const bson::BSONElement e = it.next();
        const std::string_view name = e.fieldNameView();
        if (name == "InstrumentID") t.InstrumentID = e.String();
        else if (name == "ExchangeID") t.ExchangeID = e.String();
        else if (name == "TradeID") t.TradeID = e.String();
        else if (name == "OrderSysID") t.OrderSysID = e.String();
        else if (name == "Direction") t.Direction = e.numberInt();
        else if (name == "OffsetFlag") t.OffsetFlag = e.numberInt();
        else if (name == "HedgeFlag") t.HedgeFlag = e.numberInt();
        else if (name == "Price") t.Price = e.numberDouble();
        else if (name == "Volume") t.Volume = e.numberInt();
        else if (name == "TradeDate") t.TradeDate = e.String();
        else if (name == "TradingDay") t.TradingDay = e.String();
        else if (name == "TradeTime") t.TradeTime = e.String();
    }
    return t;
}

// An inert client with the main account and ten sub-accounts, each with 50 instrument books; the
// main account holds a large long position in the traded instrument. Receivers only count.
struct Bench {
    std::shared_ptr<CTraderClient> client;
    // Index 0 is the main account and 1 to 10 are the sub-accounts; the hand-written trade path
    // relies on this order.
    std::vector<std::shared_ptr<CTraderSubAccount>> books;
    // The signal handlers below reach this counter through the captured this, so a Bench has to
    // stay at its address while the client can emit.
    long received = 0;

    Bench() {
        CAccountInfo account;
        account.m_nPlatformID = 1;
        account.m_nBrokerID = 9999;
        account.m_nAccountType = 0;
        account.m_strAccountID = "10086";
        client = std::make_shared<CTraderClient>(account, "inert");
        // Eleven books: s = 0 keeps the default sub-account id and becomes the main account, s = 1
        // to 10 become "s11" to "s20".
        for (int s = 0; s <= 10; ++s) {
            CFtAccountConfig config;
            if (s > 0) config.m_strSubAccountID = "s" + std::to_string(10 + s);
            auto book = TraderTestAccess::makeBook(client, config);
            for (int i = 0; i < 50; ++i) {
                const std::string id = instrumentId(i);
                TraderTestAccess::instrumentRefs(*book)[id] = std::make_shared<CTraderInstrumentRef>(
                    id, bookingkit::tenPercentInstrument(id), client, book);
            }
            books.push_back(book);
        }
        PositionDetail p;
        p.InstrumentID = instrumentId(0);
        p.HedgeFlag = '1';
        p.Direction = '0';
        p.OpenDate = "20240101";
        p.TradeID = "100000";
        // Large enough to outlast the run: at one lot a trade and 2,000 trades a round, it would
        // take 50,000 rounds to use up.
        p.Volume = 100000000;
        p.OpenPrice = 99;
        p.TradingDay = kToday;
        p.LastSettlementPrice = p.SettlementPrice = 100;
        p.CloseVolume = 0;
        p.CloseAmount = p.CloseProfit = p.Margin = 0;
        p.MarginRateByMoney = 0.1;
        p.MarginRateByVolume = 0;
        // With at(), a missing instrument throws instead of adding an empty pointer to the map.
        TraderTestAccess::instrumentRefs(*books[0]).at(instrumentId(0))->initPositions({p});
        client->sigOrderDetail.connect([this](std::shared_ptr<CFtOrderDetail>) { ++received; });
        client->sigDealDetail.connect([this](std::shared_ptr<CFtDealDetail>) { ++received; });
        client->sigMessage.connect([this](const CAccountInfo&, const std::string&) { ++received; });
    }

    ~Bench() {
        // The instrument entries were built with shared pointers to the client and their book, so
        // the maps are emptied explicitly. The books vector still holds every book at this point,
        // because members are destroyed only after this body.
        for (auto& book : books) TraderTestAccess::instrumentRefs(*book).clear();
        TraderTestAccess::books(client).clear();
    }
};

}  // namespace

int main() {
    const int n = kRounds * kPerRound;
    // All bodies are built before any clock starts, so the cost of building them is in none of the
    // figures.
    std::vector<bson::BSONObj> orders, trades, handTrades;
    for (int i = 0; i < n; ++i) orders.push_back(orderBody(i));
    for (int i = 0; i < n; ++i) trades.push_back(tradeBody(i));
    // Numbering starts at n, so the hand-decoded trades share no id with the pushed ones.
    for (int i = 0; i < n; ++i) handTrades.push_back(tradeBody(n + i));

    Bench bench;
    const auto& books = bench.books;
    // Warm both paths: every order exists in the books before timing.
    for (int i = 0; i < 50; ++i) TraderTestAccess::onPush(bench.client, orders[i]);

    // The order is decoded once and the same object goes to all 11 books. There is no lock,
    // dispatch or traffic record here, which makes it the floor for the push path.
    const double handOrderNs = bestNs(kPerRound, [&](int i) {
        const OrderDetail order = decodeOrder(orders[i]);
        for (const auto& book : books) book->onOrder(order);
    });
    // Runs on the same client and bodies as the hand path. The orders already exist and repeat
    // unchanged, so both paths update the same set.
    const double pushOrderNs = bestNs(kPerRound, [&](int i) { TraderTestAccess::onPush(bench.client, orders[i]); });

    // Each trade path on a fresh client: the main account's cost grows with the deals it holds.
    double handTradeNs = 0, pushTradeNs = 0;
    {
        Bench fresh;
        handTradeNs = bestNs(kPerRound, [&](int i) {
            const DealDetail deal = decodeDeal(handTrades[i]);
            // The ten sub-accounts hold no position in the traded instrument; the main account,
            // which does, takes the deal last.
            for (size_t b = 1; b < fresh.books.size(); ++b) fresh.books[b]->onDeal(deal);
            fresh.books[0]->onDeal(deal);
        });
    }
    {
        Bench fresh;
        pushTradeNs = bestNs(kPerRound, [&](int i) { TraderTestAccess::onPush(fresh.client, trades[i]); });
    }

    // One emit copy against the members copied by hand.
    auto order = std::make_shared<CFtOrderDetail>(*books[0]->getOrders().front());
    // The emit's one receiver is the bench's counting one.
    std::shared_ptr<CFtOrderDetail> last;
    // Each call allocates a new order, and moving it into last releases the one from the call
    // before, so the figure covers both allocation and release.
    const double handCopyNs = bestNs(20000, [&](int) {
        auto copy = std::make_shared<CFtOrderDetail>();
// The field list expands to one assignment per member, so a field added to the list joins this
// copy by itself.
#define KR_BENCH_COPY(type, name, ...) copy->name = order->name;
        KR_FIELDS_CFtOrderDetail(KR_BENCH_COPY)
#undef KR_BENCH_COPY
        last = std::move(copy);
        keep(last);
    });
    // Emits run under the client lock its callers already hold: taken once, outside the timing.
    double emitCopyNs = 0;
    {
        std::lock_guard lock(bench.client->clientLock());
        emitCopyNs = bestNs(20000, [&](int) {
            bench.client->emitOrderDetail(order);
            keep(last);
        });
    }

    std::printf("order, hand decode to 11 books  %10.1f ns\n", handOrderNs);
    std::printf("order push through onPush       %10.1f ns\n", pushOrderNs);
    std::printf("trade, hand decode to 11 books  %10.1f ns\n", handTradeNs);
    std::printf("trade push through onPush       %10.1f ns\n", pushTradeNs);
    std::printf("order copied by hand            %10.1f ns\n", handCopyNs);
    std::printf("order emit copy                 %10.1f ns\n", emitCopyNs);
    // Counts the first client only: its order pushes, warm-up included, and the emit copies. The
    // clients used for trades take their counters with them when their scopes end.
    std::printf("receivers counted %ld\n", bench.received);
    // Above 1 the project's path is slower than the hand-written one; 1.5 means half as much time
    // again.
    std::printf("ratio time_push_order_10books %.4f\n", pushOrderNs / handOrderNs);
    std::printf("ratio time_push_trade_10books %.4f\n", pushTradeNs / handTradeNs);
    std::printf("ratio time_emit_copy_order %.4f\n", emitCopyNs / handCopyNs);
    return 0;
}
