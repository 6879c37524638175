// Public header of kr_simmdfront.
// Where the simulated front's ticks come from: a seeded random walk, or a recorded CSV file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FrontConfig.h"
#include "mdapi/MdApi.h"

namespace simmd {

using Tick = CThostFtdcDepthMarketDataField;
// Milliseconds since the epoch.
using Clock = std::function<std::int64_t()>;
Clock systemClock();

class TickSource {
public:
    virtual ~TickSource() = default;
    // The next batch of ticks and how long to wait before sending it; false when the source is done.
    virtual bool next(std::vector<Tick>& ticks, std::chrono::milliseconds& delay) = 0;
};

// Every instrument moves by whole price ticks at each step; volume and turnover only grow. One
// seed gives the same prices, volumes and depth; only the times follow the clock.
class RandomWalk : public TickSource {
public:
    RandomWalk(const FrontConfig& config, Clock clock);
    bool next(std::vector<Tick>& ticks, std::chrono::milliseconds& delay) override;

private:
    struct State {
        Instrument instrument;
        double price;
        double open;
        double high;
        double low;
        int volume = 0;
        double turnover = 0;
        bool first = true;
    };
    const std::string m_tradingDay;
    const std::chrono::milliseconds m_step;
    Clock m_clock;
    std::mt19937 m_random;
    std::vector<State> m_states;
};

// One row per tick, in file order. The header names the record's fields; a row that does not
// parse is skipped with a WARN naming its line.
class CsvReplay : public TickSource {
public:
    CsvReplay(const FrontConfig& config, const std::string& text);
    bool next(std::vector<Tick>& ticks, std::chrono::milliseconds& delay) override;
    size_t rows() const { return m_rows.size(); }

private:
    const bool m_recordedPace;
    const bool m_loop;
    const std::chrono::milliseconds m_step;
    std::vector<Tick> m_rows;
    size_t m_next = 0;
};

// The source the configuration asks for; null with the reason when it cannot be made.
std::unique_ptr<TickSource> makeTickSource(const FrontConfig& config, Clock clock, std::string& error);

// Fills TradingDay from the clock when the configuration fixes none, and UpdateTime and
// UpdateMillisec, both in UTC+8.
void stampTime(Tick& tick, const std::string& tradingDay, std::int64_t nowMs);

}  // namespace simmd
