// Internal to settlement/ (and its benchmark): the column tables of the four MySQL history tables: for each table, its columns in select order
// with the record member each one fills. One table drives both the select list and the reading of
// a row, so a column is named once and the two can never drift apart.
//
// Kinds follow the column name's prefix: "m_n" and "m_e" integers, "m_d" doubles, "m_str" text.
// A column's member is either the record's own or one of its account identity (m_accountInfo);
// a column without a member is selected but not kept (the trading password).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/OrderKeys.h"
#include "records/TradeRecords.h"
#include "utils/CodePage.h"

namespace zaduviriv {

enum class HistoryKind { Int, Double, Text };

// The kind that a column name's prefix gives.
constexpr HistoryKind historyKindOf(std::string_view name) {
    if (name.substr(0, 3) == "m_n" || name.substr(0, 3) == "m_e") return HistoryKind::Int;
    if (name.substr(0, 3) == "m_d") return HistoryKind::Double;
    return HistoryKind::Text;
}

template <class T>
constexpr bool historyKindFits(HistoryKind kind) {
    if (kind == HistoryKind::Int) return std::is_same_v<T, int>;
    if (kind == HistoryKind::Double) return std::is_same_v<T, double>;
    return std::is_same_v<T, std::string>;
}

// The conversions of one column value (NULL gives the unset value of the kind or "").
// Integers as atoi reads them, but saturated instead of overflowing.
inline int historyInt(const std::string& text) { return parseOrderRef(text); }
inline double historyDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

template <class R>
struct HistoryColumn {
    const char* name;
    HistoryKind kind;
    bool toGbk;             // UTF-8 in the table, GBK in the record
    void* (*member)(R&);    // null: selected, not kept
};

template <class R>
struct HistoryTable {
    HistoryTable(const char* tableName, std::vector<HistoryColumn<R>> cols) : name(tableName), columns(std::move(cols)) {
        for (const auto& column : columns) {
            if (!selectList.empty()) selectList += ',';
            selectList += column.name;
        }
    }
    const char* name;
    std::vector<HistoryColumn<R>> columns;
    std::string selectList;  // the column names joined by ","
};

namespace history {

template <class R, class T, T R::*M, HistoryKind K>
HistoryColumn<R> own(const char* name) {
    static_assert(historyKindFits<T>(K), "the member's type differs from the kind of the column's prefix");
    return {name, K, false, [](R& r) -> void* { return &(r.*M); }};
}

template <class R, class T, T CAccountInfo::*M, HistoryKind K>
HistoryColumn<R> identity(const char* name) {
    static_assert(historyKindFits<T>(K), "the member's type differs from the kind of the column's prefix");
    return {name, K, false, [](R& r) -> void* { return &(r.m_accountInfo.*M); }};
}

template <class R>
HistoryColumn<R> gbk(HistoryColumn<R> column) {
    column.toGbk = true;
    return column;
}

}  // namespace history

// Fills the members of `out` that have a column from the current row of `row`, which offers isNull(i) and
// text(i) like utils::CMySQLResult. False when a text that must become GBK does not convert.
template <class R, class Row>
bool readHistoryRow(const HistoryTable<R>& table, const Row& row, R& out) {
    unsigned index = 0;
    for (const HistoryColumn<R>& column : table.columns) {
        const unsigned i = index++;
        if (column.member == nullptr) continue;
        void* member = column.member(out);
        // A NULL gives the unset value of the kind: some records start a member at 0 instead.
        const bool null = row.isNull(i);
        switch (column.kind) {
        case HistoryKind::Int:
            *static_cast<int*>(member) = null ? utils::kUnsetInt : historyInt(row.text(i));
            break;
        case HistoryKind::Double:
            *static_cast<double*>(member) = null ? utils::kUnsetDouble : historyDouble(row.text(i));
            break;
        case HistoryKind::Text: {
            std::string& text = *static_cast<std::string*>(member);
            if (null) {
                text.clear();
            } else {
                text = row.text(i);
                if (column.toGbk && utils::utf8ToGbk(text) != 0) return false;
            }
            break;
        }
        }
    }
    return true;
}

const HistoryTable<CFtOrderDetail>& orderHistoryTable();
const HistoryTable<CFtDealDetail>& dealHistoryTable();
const HistoryTable<CFtPositionDetail>& positionHistoryTable();
const HistoryTable<CFtAccountDetail>& accountHistoryTable();

}  // namespace zaduviriv
