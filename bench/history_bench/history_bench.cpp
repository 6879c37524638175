// Maps 10,000 order rows of the history table into CFtOrderDetail through the column table and
// through assignments written out column by column with the same conversions, and prints the
// time ratio (table / by hand). The rows come from memory through the row interface of a result
// set: texts as the server gives them, some NULL, a UTF-8 name and status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "MemoryRows.h"
#include "settlement/HistoryColumns.h"

using namespace zaduviriv;
using settlementtest::Cell;
using settlementtest::MemoryRows;

namespace {

constexpr int kRows = 10000;
constexpr int kRounds = 16;  // the machine is shared: the sides alternate and each keeps its best round

// Builds one cell for each column of orderHistoryTable(), in the table's own order, so a cell's
// position in the row is the column index that byHand uses. The column's kind decides what text
// goes in, and the name and status columns are picked out by name before the kind is looked at.
MemoryRows makeRows() {
    const auto& columns = orderHistoryTable().columns;
    std::vector<std::vector<Cell>> rows;
    for (int r = 0; r < kRows; ++r) {
        std::vector<Cell> row;
        for (unsigned i = 0; i < columns.size(); ++i) {
            const std::string name = columns[i].name;
            // NULLs run diagonally: row 0 has them at columns 0, 9, 18 and so on, row 1 at 8, 17,
            // 26. A column outside the two exceptions is thus NULL in one row of nine. The two
            // exceptions always carry text, so the UTF-8 conversion has work to do in every row.
            if ((r + i) % 9 == 0 && name != "m_strAccountName" && name != "m_strStatusMsg") {
                row.emplace_back();  // NULL
            } else if (name == "m_strAccountName") {
                row.emplace_back(u8"张三");
            } else if (name == "m_strStatusMsg") {
                row.emplace_back(u8"全部成交");
            } else if (columns[i].kind == HistoryKind::Int) {
                // The value names its row and column: row 2, column 15 gives "2015". Two columns
                // swapped in one mapping would therefore differ in the final comparison. The
                // largest values stay just under 10,000,000, well inside an int.
                row.emplace_back(std::to_string(1000 * r + i));
            } else if (columns[i].kind == HistoryKind::Double) {
                // Row 7 gives "3007.25". The quarter is exact in binary, so no rounding enters the
                // comparison of records.
                row.emplace_back(std::to_string(3000 + r) + ".25");
            } else {
                row.emplace_back("text" + std::to_string(i) + "_" + std::to_string(r));
            }
        }
        rows.push_back(std::move(row));
    }
    return MemoryRows(std::move(rows));
}

// The NULL test comes first, so a NULL cell gets the unset marker and its text is never converted.
int intAt(const MemoryRows& row, unsigned i) { return row.isNull(i) ? utils::kUnsetInt : historyInt(row.text(i)); }
double doubleAt(const MemoryRows& row, unsigned i) {
    return row.isNull(i) ? utils::kUnsetDouble : historyDouble(row.text(i));
}
// NULL and an empty text both end up as an empty string here.
std::string textAt(const MemoryRows& row, unsigned i) { return row.isNull(i) ? std::string() : row.text(i); }

bool byTable(const MemoryRows& row, CFtOrderDetail& o) { return readHistoryRow(orderHistoryTable(), row, o); }

// The same columns in the same order; column 3, the password, is not kept.
bool byHand(const MemoryRows& row, CFtOrderDetail& o) {
    // The numbers are positions in orderHistoryTable().columns. A column inserted or removed there
    // shifts all later indexes, and this list has to follow.
    o.m_accountInfo.m_nPlatformID = intAt(row, 0);
    o.m_accountInfo.m_nBrokerID = intAt(row, 1);
    o.m_accountInfo.m_nAccountType = intAt(row, 2);
    o.m_accountInfo.m_strAccountName = textAt(row, 4);
    o.m_accountInfo.m_strSubAccount = textAt(row, 5);
    o.m_strTagKey = textAt(row, 6);
    o.m_strInstrumentID = textAt(row, 7);
    o.m_strOrderRef = textAt(row, 8);
    o.m_strAccountID = textAt(row, 9);
    o.m_nOrderPriceType = intAt(row, 10);
    o.m_nDirection = intAt(row, 11);
    o.m_strCombOffsetFlag = textAt(row, 12);
    o.m_strCombHedgeFlag = textAt(row, 13);
    o.m_dLimitPrice = doubleAt(row, 14);
    o.m_nVolumeTotalOriginal = intAt(row, 15);
    o.m_nTimeCondition = intAt(row, 16);
    o.m_strGTDDate = textAt(row, 17);
    o.m_nVolumeCondition = intAt(row, 18);
    o.m_nMinVolume = intAt(row, 19);
    o.m_nContingentCondition = intAt(row, 20);
    o.m_dStopPrice = doubleAt(row, 21);
    o.m_nForceCloseReason = intAt(row, 22);
    o.m_nIsAutoSuspend = intAt(row, 23);
    o.m_strBusinessUnit = textAt(row, 24);
    o.m_nRequestID = intAt(row, 25);
    o.m_strOrderLocalID = textAt(row, 26);
    o.m_strExchangeID = textAt(row, 27);
    o.m_strParticipantID = textAt(row, 28);
    o.m_strClientID = textAt(row, 29);
    o.m_strExchangeInstID = textAt(row, 30);
    o.m_strTraderID = textAt(row, 31);
    o.m_nInstallID = intAt(row, 32);
    o.m_nOrderSubmitStatus = intAt(row, 33);
    o.m_nNotifySequence = intAt(row, 34);
    o.m_strTradingDay = textAt(row, 35);
    o.m_nSettlementID = intAt(row, 36);
    o.m_strOrderSysID = textAt(row, 37);
    o.m_nOrderSource = intAt(row, 38);
    o.m_nOrderStatus = intAt(row, 39);
    o.m_eOrderType = intAt(row, 40);
    o.m_nVolumeTraded = intAt(row, 41);
    o.m_nVolumeTotal = intAt(row, 42);
    o.m_strInsertDate = textAt(row, 43);
    o.m_strInsertTime = textAt(row, 44);
    o.m_strActiveTime = textAt(row, 45);
    o.m_strSuspendTime = textAt(row, 46);
    o.m_strUpdateTime = textAt(row, 47);
    o.m_strCancelTime = textAt(row, 48);
    o.m_strActiveTraderID = textAt(row, 49);
    o.m_strClearingPartID = textAt(row, 50);
    o.m_nSequenceNo = intAt(row, 51);
    o.m_nFrontID = intAt(row, 52);
    o.m_nSessionID = intAt(row, 53);
    o.m_strUserProductInfo = textAt(row, 54);
    o.m_strStatusMsg = textAt(row, 55);
    o.m_nUserForceClose = intAt(row, 56);
    o.m_strActiveUserID = textAt(row, 57);
    o.m_nBrokerOrderSeq = intAt(row, 58);
    o.m_strRelativeOrderSysID = textAt(row, 59);
    o.m_nErrorID = intAt(row, 60);
    o.m_strErrorMsg = textAt(row, 61);
    // The conversion works in place on the fields filled above, so it has to come after them. If
    // the name fails, the status stays unconverted, but timeRows drops the record anyway.
    return utils::utf8ToGbk(o.m_accountInfo.m_strAccountName) == 0 && utils::utf8ToGbk(o.m_strStatusMsg) == 0;
}

// Map is a template argument, so both sides run the same loop with a direct call that the compiler
// may inline.
template <bool (*Map)(const MemoryRows&, CFtOrderDetail&)>
double timeRows(MemoryRows& rows, std::vector<CFtOrderDetail>& out) {
    rows.rewind();
    // Clearing before the clock starts keeps the destruction of the last round's records out of
    // the time. The capacity reserved in main survives, so push_back does not reallocate.
    out.clear();
    const auto start = std::chrono::steady_clock::now();
    while (rows.next()) {
        CFtOrderDetail o;
        // A row that fails to map is left out, which main notices as a record count below kRows.
        if (Map(rows, o)) out.push_back(std::move(o));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    MemoryRows rows = makeRows();
    std::vector<CFtOrderDetail> fromTable, fromHand;
    fromTable.reserve(kRows);
    fromHand.reserve(kRows);
    // Starting values in seconds, far above a real round, so the first measurement replaces them.
    double table = 1e9, hand = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        // Round 0 runs table then hand, round 1 hand then table, so neither side always goes
        // first. Each side still runs once per round, 16 times in all.
        if (round % 2 == 0) table = std::min(table, timeRows<byTable>(rows, fromTable));
        hand = std::min(hand, timeRows<byHand>(rows, fromHand));
        if (round % 2 == 1) table = std::min(table, timeRows<byTable>(rows, fromTable));
    }
    // Both sides must give the same records, or the comparison means nothing.
    if (fromTable.size() != static_cast<std::size_t>(kRows) || fromTable != fromHand) {
        // Also reached when both sides dropped the same rows, because the count is checked against
        // kRows as well. The vectors hold the records of the last round.
        std::fprintf(stderr, "table and hand-written mapping disagree\n");
        return 1;
    }
    std::printf("order rows: table %.3f ms, by hand %.3f ms for %d rows\n", table * 1e3, hand * 1e3, kRows);
    // Below 1 the table is faster: 4 ms against 5 ms prints 0.8000.
    std::printf("ratio time_history_order_rows %.4f\n", table / hand);
    return 0;
}
