// Encodes and decodes an OrderDetail (54 keys) through its field table and through code written
// out key by key against the same BSON layer, and prints the time ratios (table / by hand).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "records/BrokerRecords.h"

using zaduviriv::OrderDetail;

namespace {

// Values follow the key's position in the encoded document, counted from 0: text members hold
// "text" plus the position, integers hold 100 plus it, and the two prices hold 3000.25 plus it.
// BrokerID at 0 is "text0", OrderPriceType at 4 is 104 and LimitPrice at 8 is 3008.25. A mix-up
// between two members therefore shows in sidesAgree, and the value tells which key it came from.
OrderDetail sampleOrder() {
    OrderDetail o;
    o.BrokerID = "text0";
    o.InstrumentID = "text1";
    o.OrderRef = "text2";
    o.AccountID = "text3";
    o.OrderPriceType = 104;
    o.Direction = 105;
    o.CombOffsetFlag = "text6";
    o.CombHedgeFlag = "text7";
    o.LimitPrice = 3008.25;
    o.VolumeTotalOriginal = 109;
    o.TimeCondition = 110;
    o.GTDDate = "text11";
    o.VolumeCondition = 112;
    o.MinVolume = 113;
    o.StopPrice = 3014.25;
    o.ForceCloseReason = 115;
    o.IsAutoSuspend = 116;
    o.BusinessUnit = "text17";
    o.RequestID = 118;
    o.OrderLocalID = "text19";
    o.ExchangeID = "text20";
    o.ParticipantID = "text21";
    o.ClientID = "text22";
    o.ExchangeInstID = "text23";
    o.TraderID = "text24";
    o.InstallID = 125;
    o.OrderSubmitStatus = 126;
    o.NotifySequence = 127;
    o.TradingDay = "text28";
    o.SettlementID = 129;
    o.OrderSysID = "text30";
    o.OrderSource = 131;
    o.OrderStatus = 132;
    o.OrderType = 133;
    o.VolumeTraded = 134;
    o.VolumeTotal = 135;
    o.InsertDate = "text36";
    o.InsertTime = "text37";
    o.ActiveTime = "text38";
    o.SuspendTime = "text39";
    o.UpdateTime = "text40";
    o.CancelTime = "text41";
    o.ActiveTraderID = "text42";
    o.ClearingPartID = "text43";
    o.SequenceNo = 144;
    o.FrontID = 145;
    o.SessionID = 146;
    o.UserProductInfo = "text47";
    o.UserForceClose = 149;
    o.ActiveUserID = "text50";
    o.BrokerOrderSeq = 151;
    o.ErrorID = 152;
    o.ErrorMsg = "text53";
    // The one value outside the numbering, and the only one that is not ASCII: nine Chinese
    // characters, so its byte length differs from its character count. It is assigned last here
    // but encoded at position 48, between UserProductInfo and UserForceClose; the order of
    // assignments in this function has no effect on the document.
    o.StatusMsg = "全部成交报单已提交";
    return o;
}

// Appends to the caller's builder and leaves it open, so the caller still has to call obj(). The
// order of the calls must match the field table, since sidesAgree compares the two documents and
// BSON equality depends on field order. The overload of append chosen for each member's type
// decides the BSON type that is written.
void encodeByHand(const OrderDetail& o, bson::BSONObjBuilder& b) {
    b.append("BrokerID", o.BrokerID);
    b.append("InstrumentID", o.InstrumentID);
    b.append("OrderRef", o.OrderRef);
    b.append("AccountID", o.AccountID);
    b.append("OrderPriceType", o.OrderPriceType);
    b.append("Direction", o.Direction);
    b.append("CombOffsetFlag", o.CombOffsetFlag);
    b.append("CombHedgeFlag", o.CombHedgeFlag);
    b.append("LimitPrice", o.LimitPrice);
    b.append("VolumeTotalOriginal", o.VolumeTotalOriginal);
    b.append("TimeCondition", o.TimeCondition);
    b.append("GTDDate", o.GTDDate);
    b.append("VolumeCondition", o.VolumeCondition);
    b.append("MinVolume", o.MinVolume);
    b.append("StopPrice", o.StopPrice);
    b.append("ForceCloseReason", o.ForceCloseReason);
    b.append("IsAutoSuspend", o.IsAutoSuspend);
    b.append("BusinessUnit", o.BusinessUnit);
    b.append("RequestID", o.RequestID);
    b.append("OrderLocalID", o.OrderLocalID);
    b.append("ExchangeID", o.ExchangeID);
    b.append("ParticipantID", o.ParticipantID);
    b.append("ClientID", o.ClientID);
    b.append("ExchangeInstID", o.ExchangeInstID);
    b.append("TraderID", o.TraderID);
    b.append("InstallID", o.InstallID);
    b.append("OrderSubmitStatus", o.OrderSubmitStatus);
    b.append("NotifySequence", o.NotifySequence);
    b.append("TradingDay", o.TradingDay);
    b.append("SettlementID", o.SettlementID);
    b.append("OrderSysID", o.OrderSysID);
    b.append("OrderSource", o.OrderSource);
    b.append("OrderStatus", o.OrderStatus);
    b.append("OrderType", o.OrderType);
    b.append("VolumeTraded", o.VolumeTraded);
    b.append("VolumeTotal", o.VolumeTotal);
    b.append("InsertDate", o.InsertDate);
    b.append("InsertTime", o.InsertTime);
    b.append("ActiveTime", o.ActiveTime);
    b.append("SuspendTime", o.SuspendTime);
    b.append("UpdateTime", o.UpdateTime);
    b.append("CancelTime", o.CancelTime);
    b.append("ActiveTraderID", o.ActiveTraderID);
    b.append("ClearingPartID", o.ClearingPartID);
    b.append("SequenceNo", o.SequenceNo);
    b.append("FrontID", o.FrontID);
    b.append("SessionID", o.SessionID);
    b.append("UserProductInfo", o.UserProductInfo);
    // StatusMsg belongs here, ahead of UserForceClose; moving it to the end, as in sampleOrder,
    // would make the two encodings differ.
    b.append("StatusMsg", o.StatusMsg);
    b.append("UserForceClose", o.UserForceClose);
    b.append("ActiveUserID", o.ActiveUserID);
    b.append("BrokerOrderSeq", o.BrokerOrderSeq);
    b.append("ErrorID", o.ErrorID);
    b.append("ErrorMsg", o.ErrorMsg);
}

// The usual hand-written reader: one lookup by name per key.
void decodeByHand(const bson::BSONObj& doc, OrderDetail& o) {
    // One element is reused for all lookups. Each line assigns it inside the condition and then
    // tests it for eoo, the marker for a key that was not found, so an absent key leaves its
    // member as the caller passed it in.
    bson::BSONElement e;
    // BSON has no index, so a lookup walks the document from its start. For a document in record
    // order the first key is found at element 1 and the last at element 54, which adds up to 54 *
    // 55 / 2 = 1485 elements visited for one order.
    if (!(e = doc.getField("BrokerID")).eoo()) o.BrokerID = e.String();
    if (!(e = doc.getField("InstrumentID")).eoo()) o.InstrumentID = e.String();
    if (!(e = doc.getField("OrderRef")).eoo()) o.OrderRef = e.String();
    if (!(e = doc.getField("AccountID")).eoo()) o.AccountID = e.String();
    if (!(e = doc.getField("OrderPriceType")).eoo()) o.OrderPriceType = e.numberInt();
    if (!(e = doc.getField("Direction")).eoo()) o.Direction = e.numberInt();
    if (!(e = doc.getField("CombOffsetFlag")).eoo()) o.CombOffsetFlag = e.String();
    if (!(e = doc.getField("CombHedgeFlag")).eoo()) o.CombHedgeFlag = e.String();
    if (!(e = doc.getField("LimitPrice")).eoo()) o.LimitPrice = e.numberDouble();
    if (!(e = doc.getField("VolumeTotalOriginal")).eoo()) o.VolumeTotalOriginal = e.numberInt();
    if (!(e = doc.getField("TimeCondition")).eoo()) o.TimeCondition = e.numberInt();
    if (!(e = doc.getField("GTDDate")).eoo()) o.GTDDate = e.String();
    if (!(e = doc.getField("VolumeCondition")).eoo()) o.VolumeCondition = e.numberInt();
    if (!(e = doc.getField("MinVolume")).eoo()) o.MinVolume = e.numberInt();
    if (!(e = doc.getField("StopPrice")).eoo()) o.StopPrice = e.numberDouble();
    if (!(e = doc.getField("ForceCloseReason")).eoo()) o.ForceCloseReason = e.numberInt();
    if (!(e = doc.getField("IsAutoSuspend")).eoo()) o.IsAutoSuspend = e.numberInt();
    if (!(e = doc.getField("BusinessUnit")).eoo()) o.BusinessUnit = e.String();
    if (!(e = doc.getField("RequestID")).eoo()) o.RequestID = e.numberInt();
    if (!(e = doc.getField("OrderLocalID")).eoo()) o.OrderLocalID = e.String();
    if (!(e = doc.getField("ExchangeID")).eoo()) o.ExchangeID = e.String();
    if (!(e = doc.getField("ParticipantID")).eoo()) o.ParticipantID = e.String();
    if (!(e = doc.getField("ClientID")).eoo()) o.ClientID = e.String();
    if (!(e = doc.getField("ExchangeInstID")).eoo()) o.ExchangeInstID = e.String();
    if (!(e = doc.getField("TraderID")).eoo()) o.TraderID = e.String();
    if (!(e = doc.getField("InstallID")).eoo()) o.InstallID = e.numberInt();
    if (!(e = doc.getField("OrderSubmitStatus")).eoo()) o.OrderSubmitStatus = e.numberInt();
    if (!(e = doc.getField("NotifySequence")).eoo()) o.NotifySequence = e.numberInt();
    if (!(e = doc.getField("TradingDay")).eoo()) o.TradingDay = e.String();
    if (!(e = doc.getField("SettlementID")).eoo()) o.SettlementID = e.numberInt();
    if (!(e = doc.getField("OrderSysID")).eoo()) o.OrderSysID = e.String();
    if (!(e = doc.getField("OrderSource")).eoo()) o.OrderSource = e.numberInt();
    if (!(e = doc.getField("OrderStatus")).eoo()) o.OrderStatus = e.numberInt();
    if (!(e = doc.getField("OrderType")).eoo()) o.OrderType = e.numberInt();
    if (!(e = doc.getField("VolumeTraded")).eoo()) o.VolumeTraded = e.numberInt();
    if (!(e = doc.getField("VolumeTotal")).eoo()) o.VolumeTotal = e.numberInt();
    if (!(e = doc.getField("InsertDate")).eoo()) o.InsertDate = e.String();
    if (!(e = doc.getField("InsertTime")).eoo()) o.InsertTime = e.String();
    if (!(e = doc.getField("ActiveTime")).eoo()) o.ActiveTime = e.String();
    if (!(e = doc.getField("SuspendTime")).eoo()) o.SuspendTime = e.String();
    if (!(e = doc.getField("UpdateTime")).eoo()) o.UpdateTime = e.String();
    if (!(e = doc.getField("CancelTime")).eoo()) o.CancelTime = e.String();
    if (!(e = doc.getField("ActiveTraderID")).eoo()) o.ActiveTraderID = e.String();
    if (!(e = doc.getField("ClearingPartID")).eoo()) o.ClearingPartID = e.String();
    if (!(e = doc.getField("SequenceNo")).eoo()) o.SequenceNo = e.numberInt();
    if (!(e = doc.getField("FrontID")).eoo()) o.FrontID = e.numberInt();
    if (!(e = doc.getField("SessionID")).eoo()) o.SessionID = e.numberInt();
    if (!(e = doc.getField("UserProductInfo")).eoo()) o.UserProductInfo = e.String();
    if (!(e = doc.getField("StatusMsg")).eoo()) o.StatusMsg = e.String();
    if (!(e = doc.getField("UserForceClose")).eoo()) o.UserForceClose = e.numberInt();
    if (!(e = doc.getField("ActiveUserID")).eoo()) o.ActiveUserID = e.String();
    if (!(e = doc.getField("BrokerOrderSeq")).eoo()) o.BrokerOrderSeq = e.numberInt();
    if (!(e = doc.getField("ErrorID")).eoo()) o.ErrorID = e.numberInt();
    if (!(e = doc.getField("ErrorMsg")).eoo()) o.ErrorMsg = e.String();
}

// A reader that walks the document once and picks each member by comparing keys in turn (a
// repeated key is read again, unlike the lookup by name).
void decodeByHandOnePass(const bson::BSONObj& doc, OrderDetail& o) {
    // Members whose keys do not occur keep their values, as in decodeByHand. The readers part on
    // repeated keys: with ErrorID present as 1 and then as 2, this loop ends with 2, while the
    // lookup by name stops at the first and gives 1.
    for (bson::BSONElement e : doc) {
        // The view points at the name inside the document's own buffer, so no string is built per
        // key; it must not be used after doc is gone.
        const std::string_view k = e.fieldNameView();
        // The chain tests names in record order, so the key at position n, counted from 1, costs n
        // comparisons, again 1485 for a full order. The saving over decodeByHand is that the
        // document itself is walked only once. A key that matches no branch is ignored after all
        // 54 tests.
        if (k == "BrokerID") o.BrokerID = e.String();
        else if (k == "InstrumentID") o.InstrumentID = e.String();
        else if (k == "OrderRef") o.OrderRef = e.String();
        else if (k == "AccountID") o.AccountID = e.String();
        else if (k == "OrderPriceType") o.OrderPriceType = e.numberInt();
        else if (k == "Direction") o.Direction = e.numberInt();
        else if (k == "CombOffsetFlag") o.CombOffsetFlag = e.String();
        else if (k == "CombHedgeFlag") o.CombHedgeFlag = e.String();
        else if (k == "LimitPrice") o.LimitPrice = e.numberDouble();
        else if (k == "VolumeTotalOriginal") o.VolumeTotalOriginal = e.numberInt();
        else if (k == "TimeCondition") o.TimeCondition = e.numberInt();
        else if (k == "GTDDate") o.GTDDate = e.String();
        else if (k == "VolumeCondition") o.VolumeCondition = e.numberInt();
        else if (k == "MinVolume") o.MinVolume = e.numberInt();
        else if (k == "StopPrice") o.StopPrice = e.numberDouble();
        else if (k == "ForceCloseReason") o.ForceCloseReason = e.numberInt();
        else if (k == "IsAutoSuspend") o.IsAutoSuspend = e.numberInt();
        else if (k == "BusinessUnit") o.BusinessUnit = e.String();
        else if (k == "RequestID") o.RequestID = e.numberInt();
        else if (k == "OrderLocalID") o.OrderLocalID = e.String();
        else if (k == "ExchangeID") o.ExchangeID = e.String();
        else if (k == "ParticipantID") o.ParticipantID = e.String();
        else if (k == "ClientID") o.ClientID = e.String();
        else if (k == "ExchangeInstID") o.ExchangeInstID = e.String();
        else if (k == "TraderID") o.TraderID = e.String();
        else if (k == "InstallID") o.InstallID = e.numberInt();
        else if (k == "OrderSubmitStatus") o.OrderSubmitStatus = e.numberInt();
        else if (k == "NotifySequence") o.NotifySequence = e.numberInt();
        else if (k == "TradingDay") o.TradingDay = e.String();
        else if (k == "SettlementID") o.SettlementID = e.numberInt();
        else if (k == "OrderSysID") o.OrderSysID = e.String();
        else if (k == "OrderSource") o.OrderSource = e.numberInt();
        else if (k == "OrderStatus") o.OrderStatus = e.numberInt();
        else if (k == "OrderType") o.OrderType = e.numberInt();
        else if (k == "VolumeTraded") o.VolumeTraded = e.numberInt();
        else if (k == "VolumeTotal") o.VolumeTotal = e.numberInt();
        else if (k == "InsertDate") o.InsertDate = e.String();
        else if (k == "InsertTime") o.InsertTime = e.String();
        else if (k == "ActiveTime") o.ActiveTime = e.String();
        else if (k == "SuspendTime") o.SuspendTime = e.String();
        else if (k == "UpdateTime") o.UpdateTime = e.String();
        else if (k == "CancelTime") o.CancelTime = e.String();
        else if (k == "ActiveTraderID") o.ActiveTraderID = e.String();
        else if (k == "ClearingPartID") o.ClearingPartID = e.String();
        else if (k == "SequenceNo") o.SequenceNo = e.numberInt();
        else if (k == "FrontID") o.FrontID = e.numberInt();
        else if (k == "SessionID") o.SessionID = e.numberInt();
        else if (k == "UserProductInfo") o.UserProductInfo = e.String();
        else if (k == "StatusMsg") o.StatusMsg = e.String();
        else if (k == "UserForceClose") o.UserForceClose = e.numberInt();
        else if (k == "ActiveUserID") o.ActiveUserID = e.String();
        else if (k == "BrokerOrderSeq") o.BrokerOrderSeq = e.numberInt();
        else if (k == "ErrorID") o.ErrorID = e.numberInt();
        else if (k == "ErrorMsg") o.ErrorMsg = e.String();
    }
}

// Built once before main starts and only read afterwards, so every encoder works on the same
// input. It has to stay below sampleOrder, which it calls.
const OrderDetail kOrder = sampleOrder();

// Produces the input for all the decode benchmarks with the table's writer. sidesAgree has
// compared this document with the hand-written encoding before any timing starts, so the choice of
// writer favours no reader.
bson::BSONObj encodedOrder() {
    bson::BSONObjBuilder b;
    kOrder.toBson(b);
    return b.obj();
}

// This wrapper and the next give the member functions the free-function signatures that the
// benchmark templates below take as parameters.
void encodeByTable(const OrderDetail& o, bson::BSONObjBuilder& b) { o.toBson(b); }
void decodeByTable(const bson::BSONObj& doc, OrderDetail& o) { o.fromBson(doc); }

// The encoder is a template argument rather than a run-time pointer, so each instantiation calls a
// function known at compile time and the compiler is free to inline it. The loop around the call
// is the same code for both sides.
template <void (*Encode)(const OrderDetail&, bson::BSONObjBuilder&)>
void encodeOrder(benchmark::State& state) {
    for (auto _ : state) {
        // A new builder per iteration puts buffer allocation and finishing the document into the
        // measured time, equally for both encoders. The 1024 bytes are a starting capacity, not a
        // limit.
        bson::BSONObjBuilder b(1024);
        Encode(kOrder, b);
        bson::BSONObj doc = b.obj();
        // Makes the finished buffer count as used; otherwise the compiler could drop work whose
        // result is never read.
        benchmark::DoNotOptimize(doc.objdata());
    }
}

template <void (*Decode)(const bson::BSONObj&, OrderDetail&)>
void decodeOrder(benchmark::State& state) {
    // Encoding happens before the loop over state, and only the loop is timed, so the decode
    // figures contain no encoding work.
    const bson::BSONObj doc = encodedOrder();
    for (auto _ : state) {
        // Each iteration decodes into a new record. Reusing one would let its strings keep their
        // capacity from the previous pass and hide allocations; the price is that construction and
        // destruction are part of the time for every reader.
        OrderDetail o;
        Decode(doc, o);
        // Passing the address makes the whole record reachable from outside as far as the compiler
        // knows, so the stores to its members have to be kept.
        benchmark::DoNotOptimize(&o);
    }
}

// Prints as usual and keeps the best time per iteration of each name over its rounds.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the ratio lines that follow must start their lines.
    TimeReporter() : ConsoleReporter(OO_Tabular) {}
    // The library calls this with batches of finished runs while the benchmarks proceed. The times
    // are collected first, then the batch goes on to the base class, without which nothing would
    // appear on the console.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Repetitions requested on the command line also yield aggregate rows such as mean and
            // standard deviation. A standard deviation is usually far below any real time and
            // would be taken for the best round.
            if (run.run_type != Run::RT_Iteration) continue;
            // A name seen for the first time is inserted with 0, which the test below reads as "no
            // time yet". All rounds of a benchmark share one name and so update one entry.
            double& best = times[run.benchmark_name()];
            const double t = run.GetAdjustedRealTime();
            // Rounds of 410, 395 and 402 leave 395.
            if (best == 0 || t < best) best = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// The machine is shared: both sides run in alternating rounds and each keeps its best round.
constexpr int ROUNDS = 5;

// Both sides must produce the same bytes and the same record, or the comparison means nothing.
bool sidesAgree() {
    bson::BSONObjBuilder b;
    encodeByHand(kOrder, b);
    const bson::BSONObj byHand = b.obj();
    // Each decoder fills its own newly built record, so a member that one of them misses keeps its
    // default instead of the sample value and cannot be masked by another decoder's result.
    OrderDetail fromTable, fromHand, fromOnePass;
    fromTable.fromBson(byHand);
    decodeByHand(byHand, fromHand);
    decodeByHandOnePass(byHand, fromOnePass);
    // All three decoders read the hand-written encoding, and the first test ties that document to
    // the table's encoding, so together the four comparisons cover both writers and every reader.
    return byHand == encodedOrder() && fromTable == kOrder && fromHand == kOrder && fromOnePass == kOrder;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before anything is registered, so a disagreement ends the program with status 1 and no
    // ratio is printed.
    if (!sidesAgree()) {
        std::fprintf(stderr, "table and hand-written code disagree\n");
        return 1;
    }
    // Registers the same five names in each of the 5 rounds, 25 entries in all. They run in the
    // order of registration, which is what makes the sides alternate; asking for repetitions of a
    // single benchmark would run them back to back.
    for (int round = 0; round < ROUNDS; ++round) {
        benchmark::RegisterBenchmark("encode_order/table", encodeOrder<encodeByTable>);
        benchmark::RegisterBenchmark("encode_order/hand", encodeOrder<encodeByHand>);
        benchmark::RegisterBenchmark("decode_order/table", decodeOrder<decodeByTable>);
        benchmark::RegisterBenchmark("decode_order/hand", decodeOrder<decodeByHand>);
        benchmark::RegisterBenchmark("decode_order/hand_one_pass", decodeOrder<decodeByHandOnePass>);
    }
    // Takes the library's own flags out of argc and argv. It must come before the run, because a
    // filter given there decides which of the registered benchmarks are executed.
    benchmark::Initialize(&argc, argv);
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Looks up both best times and prints their quotient. A benchmark that was filtered out has no
    // entry, so the lookup yields 0 and the line is left out rather than dividing by zero. With
    // 600 for the table and 800 by hand the printed value is 0.7500; below 1 the table is faster.
    auto ratio = [&](const char* name, const std::string& project, const std::string& reference) {
        const double p = reporter.times[project];
        const double r = reporter.times[reference];
        if (p > 0 && r > 0) std::printf("ratio %s %.4f\n", name, p / r);
    };
    // For the record: the table against a reader that walks the document once, compared key by key.
    const double onePass = reporter.times["decode_order/hand_one_pass"];
    // The line does not begin with "ratio", which sets it apart from the two results that follow.
    if (onePass > 0) std::printf("decode_order table / hand_one_pass %.4f\n", reporter.times["decode_order/table"] / onePass);
    ratio("time_encode_order", "encode_order/table", "encode_order/hand");
    ratio("time_decode_order", "decode_order/table", "decode_order/hand");
    return 0;
}
