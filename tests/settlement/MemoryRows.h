// Internal to tests/settlement/: its own suites include it, and the history benchmark.
// Rows held in memory behind the row interface of utils::CMySQLResult (next, isNull, text), so
// the column tables can be driven without a server (tests, the history benchmark).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace settlementtest {

using Cell = std::optional<std::string>;  // nullopt: NULL

class MemoryRows {
public:
    explicit MemoryRows(std::vector<std::vector<Cell>> rows) : m_rows(std::move(rows)) {}

    bool next() { return ++m_current < m_rows.size(); }
    void rewind() { m_current = static_cast<std::size_t>(-1); }
    bool isNull(unsigned i) const { return i >= row().size() || !row()[i]; }
    std::string text(unsigned i) const { return isNull(i) ? std::string() : *row()[i]; }

private:
    const std::vector<Cell>& row() const { return m_rows[m_current]; }
    std::vector<std::vector<Cell>> m_rows;
    std::size_t m_current = static_cast<std::size_t>(-1);
};

}  // namespace settlementtest
