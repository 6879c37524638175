// The quote client's hot path against code written key by key on the same BSON layer: decoding a
// full quote message, writing the relayed {"C": ...} form, and one update fanned out to 10
// subscribers as a new snapshot (copy-on-write) against the same update made in place. Each side
// runs in alternating rounds and keeps its best; ratios are project / reference.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "TraderClient/QuoterClient.h"

using zaduviriv::CFtPriceData;
using zaduviriv::CQuoterClient;

namespace {

// Each X-list names the members of one type, and the caller passes in the macro to apply to each
// name. sampleQuote and readByHand expand them, so a new numeric member has to join its list here
// as well as the written-out calls in writeByHand. The order inside a list does not affect the
// bytes written.
#define KR_QUOTE_DOUBLES(X)                                                                                   \
    X(LastPrice) X(PreSettlementPrice) X(PreClosePrice) X(PreOpenInterest) X(OpenPrice) X(HighestPrice)      \
    X(LowestPrice) X(Turnover) X(OpenInterest) X(ClosePrice) X(SettlementPrice) X(UpperLimitPrice)           \
    X(LowerLimitPrice) X(PreDelta) X(CurrDelta) X(BidPrice1) X(AskPrice1) X(BidPrice2) X(AskPrice2)          \
    X(BidPrice3) X(AskPrice3) X(BidPrice4) X(AskPrice4) X(BidPrice5) X(AskPrice5) X(AveragePrice)
#define KR_QUOTE_INTS(X)                                                                                      \
    X(Volume) X(UpdateMillisec) X(BidVolume1) X(AskVolume1) X(BidVolume2) X(AskVolume2) X(BidVolume3)        \
    X(AskVolume3) X(BidVolume4) X(AskVolume4) X(BidVolume5) X(AskVolume5)
#define KR_QUOTE_TEXTS(X) X(TradingDay) X(InstrumentID) X(ExchangeID) X(ExchangeInstID) X(UpdateTime)

// Gives each numeric member its own value by counting up through the lists: LastPrice becomes
// 3501.75, PreSettlementPrice 3503.0, Volume 11 and UpdateMillisec 12. Two numeric members swapped
// by a reader or writer therefore fail the comparison in main.
CFtPriceData sampleQuote() {
    CFtPriceData p;
    double d = 3500.5;
    int n = 10;
#define SET_D(F) p.F = (d += 1.25);
#define SET_I(F) p.F = ++n;
    KR_QUOTE_DOUBLES(SET_D)
    KR_QUOTE_INTS(SET_I)
#undef SET_D
#undef SET_I
    p.TradingDay = "20240105";
    p.InstrumentID = "rb2405";
    p.ExchangeID = "SHFE";
    p.ExchangeInstID = "rb2405";
    p.UpdateTime = "09:15:00";
    return p;
}

// The reference writer: every member in record order, key by key.
bson::BSONObj writeByHand(const CFtPriceData& p) {
    // The starting capacity of 1024 bytes spares the builder early regrowth while the 43 members
    // are appended.
    bson::BSONObjBuilder b(1024);
    {
        // The inner scope matters: the sub-builder closes "C" when it is destroyed, and that has
        // to happen before b.obj() finishes the outer document.
        bson::BSONObjBuilder c = b.subobjStart("C");
        // Key order is part of the result, because main compares this document with the one from
        // writePriceData and BSON equality depends on field order.
        c.append("TradingDay", p.TradingDay).append("InstrumentID", p.InstrumentID);
        c.append("ExchangeID", p.ExchangeID).append("ExchangeInstID", p.ExchangeInstID);
        c.append("LastPrice", p.LastPrice).append("PreSettlementPrice", p.PreSettlementPrice);
        c.append("PreClosePrice", p.PreClosePrice).append("PreOpenInterest", p.PreOpenInterest);
        c.append("OpenPrice", p.OpenPrice).append("HighestPrice", p.HighestPrice).append("LowestPrice", p.LowestPrice);
        c.append("Volume", p.Volume).append("Turnover", p.Turnover).append("OpenInterest", p.OpenInterest);
        c.append("ClosePrice", p.ClosePrice).append("SettlementPrice", p.SettlementPrice);
        c.append("UpperLimitPrice", p.UpperLimitPrice).append("LowerLimitPrice", p.LowerLimitPrice);
        c.append("PreDelta", p.PreDelta).append("CurrDelta", p.CurrDelta);
        c.append("UpdateTime", p.UpdateTime).append("UpdateMillisec", p.UpdateMillisec);
        c.append("BidPrice1", p.BidPrice1).append("BidVolume1", p.BidVolume1);
        c.append("AskPrice1", p.AskPrice1).append("AskVolume1", p.AskVolume1);
        c.append("BidPrice2", p.BidPrice2).append("BidVolume2", p.BidVolume2);
        c.append("AskPrice2", p.AskPrice2).append("AskVolume2", p.AskVolume2);
        c.append("BidPrice3", p.BidPrice3).append("BidVolume3", p.BidVolume3);
        c.append("AskPrice3", p.AskPrice3).append("AskVolume3", p.AskVolume3);
        c.append("BidPrice4", p.BidPrice4).append("BidVolume4", p.BidVolume4);
        c.append("AskPrice4", p.AskPrice4).append("AskVolume4", p.AskVolume4);
        c.append("BidPrice5", p.BidPrice5).append("BidVolume5", p.BidVolume5);
        c.append("AskPrice5", p.AskPrice5).append("AskVolume5", p.AskVolume5);
        c.append("AveragePrice", p.AveragePrice);
    }
    return b.obj();
}

// The reference reader: one lookup by name per key, with the same type rules.
void readByHand(const bson::BSONObj& message, CFtPriceData& p) {
    bson::BSONElement e = message["F"];
    // A missing "F" gives an element that is not an Object, so it is skipped without an error. The
    // name found under "S" is only a first value: a string InstrumentID inside "C" overwrites it
    // below.
    if (e.type() == bson::Object) {
        const bson::BSONElement s = e.Obj()["S"];
        if (s.type() == bson::String) p.InstrumentID = s.String();
    }
    e = message["C"];
    // Without an object under "C" the other members stay as they were; at most InstrumentID has
    // changed.
    if (e.type() != bson::Object) return;
    const bson::BSONObj c = e.Obj();
// The macro argument serves as both key text and member name. A key that is absent or of another
// type leaves the member untouched.
#define GET_T(F) if ((e = c[#F]).type() == bson::String) p.F = e.String();
#define GET_D(F) if ((e = c[#F]).type() == bson::NumberDouble) p.F = e.Double();
// Integers are accepted in 32-bit or 64-bit form and narrowed to int; a double under an integer
// key is ignored.
#define GET_I(F) if ((e = c[#F]).type() == bson::NumberInt || e.type() == bson::NumberLong) p.F = static_cast<int>(e.numberLong());
    KR_QUOTE_TEXTS(GET_T)
    KR_QUOTE_DOUBLES(GET_D)
    KR_QUOTE_INTS(GET_I)
#undef GET_T
#undef GET_D
#undef GET_I
}

bson::BSONObj sampleMessage() {
    bson::BSONObjBuilder b;
    {
        bson::BSONObjBuilder f = b.subobjStart("F");
        f.append("S", "rb2405");
    }
    // writePriceData returns the {"C": ...} wrapper, so the inner object is taken out and placed
    // after "F" to form a full message.
    b.append("C", zaduviriv::writePriceData(sampleQuote())["C"].Obj());
    return b.obj();
}

// A quote client without a quoter: its update handler runs directly on the benchmark's thread.
class BenchClient : public CQuoterClient {
public:
    BenchClient() : CQuoterClient("no-quoter", 1) {}
    // Uses the first subscription entry, so at least one subscribeByCount call must come before
    // it; on an empty container begin() could not be dereferenced.
    void update(const bson::BSONObj& message) { onSubscribeReply(m_subscriptions.begin()->second, message, bson::BSONObj()); }
};

// The same update made in place on one record under a shared lock.
struct InPlace {
    std::shared_mutex mutex;
    CFtPriceData record;
    std::map<int64_t, CQuoterClient::PriceCallback> subscribers;
    void update(const bson::BSONObj& message) {
        std::shared_lock<std::shared_mutex> lock(mutex);
        zaduviriv::readQuoteMessage(message, record);
        for (const auto& s : subscribers) s.second(record);
    }
};

// Writes to a volatile cannot be dropped, which keeps the compiler from discarding the work being
// timed.
volatile double g_sink;

// Returns the mean time per call of one batch; main picks the best batch. A batch of 20000 calls
// that takes 10 ms gives 500 ns. Both sides pay for the same std::function call.
double bestNanos(const std::function<void()>& op, int iterations) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) op();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / iterations;
}

}  // namespace

int main() {
    const bson::BSONObj message = sampleMessage();
    const CFtPriceData quote = sampleQuote();
    {
        CFtPriceData a, b;
        zaduviriv::readQuoteMessage(message, a);
        readByHand(message, b);
        if (!(a == quote && b == quote && writeByHand(quote) == zaduviriv::writePriceData(quote))) {
            std::fprintf(stderr, "project and reference disagree\n");
            return 1;
        }
    }

    auto client = std::make_shared<BenchClient>();
    InPlace inPlace;
    const auto sink = [](const CFtPriceData& p) { g_sink = p.LastPrice; };
    for (int i = 0; i < 10; ++i) {
        client->subscribeByCount("SHFE", "rb2405", sink);
        inPlace.subscribers.emplace(i, sink);
    }

    // A best of 0 means that no round has been measured yet.
    struct Side {
        const char* name;
        std::function<void()> op;
        double best = 0;
    };
    // Order matters: each project entry is followed directly by its reference, and the ratios at
    // the end pick the pairs by index.
    Side sides[] = {
        {"decode/project", [&] { CFtPriceData p; zaduviriv::readQuoteMessage(message, p); g_sink = p.LastPrice; }},
        {"decode/reference", [&] { CFtPriceData p; readByHand(message, p); g_sink = p.LastPrice; }},
        {"encode/project", [&] { g_sink = zaduviriv::writePriceData(quote).objsize(); }},
        {"encode/reference", [&] { g_sink = writeByHand(quote).objsize(); }},
        {"update/cow", [&] { client->update(message); }},
        {"update/in_place", [&] { inPlace.update(message); }},
    };
    constexpr int kRounds = 7, kIterations = 20000;
    // Rounds form the outer loop, so a slow spell on the machine touches several sides instead of
    // spoiling all the batches of one.
    for (int round = 0; round < kRounds; ++round)
        for (Side& s : sides) {
            const double t = bestNanos(s.op, kIterations);
            if (s.best == 0 || t < s.best) s.best = t;
        }
    for (const Side& s : sides) std::printf("%-18s %8.1f ns\n", s.name, s.best);
    // A value below 1 means the project is faster: 300 ns against 400 ns prints 0.7500.
    std::printf("ratio time_quote_decode %.4f\n", sides[0].best / sides[1].best);
    std::printf("ratio time_quote_encode %.4f\n", sides[2].best / sides[3].best);
    std::printf("ratio time_quote_cow_update %.4f\n", sides[4].best / sides[5].best);
    client->shutdown();
    return 0;
}
