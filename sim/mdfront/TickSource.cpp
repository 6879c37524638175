/*
 * Produces batches of market-data ticks, computed by a seeded random walk or read from CSV text,
 * with the wait before each batch. makeTickSource picks the source from the configuration; the
 * caller then repeats next until it returns false. The walk keeps running totals per instrument
 * and stamps its ticks through stampTime, while the replay parses its rows when constructed and
 * hands them out with their recorded times. Neither source locks its state, so calls to next must
 * not overlap.
 */
#include "TickSource.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "mdapi/DepthFields.h"
#include "utils/LogCenter.h"
#include "mdquoter/utils/Configuration.h"

namespace simmd {

namespace {

// Zeroes the whole array and copies at most N - 1 characters, so longer text is cut and the field
// still ends in a null.
template <size_t N>
void copyText(char (&to)[N], const std::string& from) {
    std::memset(to, 0, N);
    std::strncpy(to, from.c_str(), N - 1);
}

std::vector<std::string> splitCsv(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) {
        while (!cell.empty() && (cell.back() == '\r' || cell.back() == ' ')) cell.pop_back();
        while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
        cells.push_back(cell);
    }
    // getline yields no cell after a final comma, so the empty one is added here: "a,b," gives
    // three cells. With a CRLF ending the last cell is read as "\r" and trimmed to empty instead.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

// Milliseconds of the day the tick records, or -1.
long long timeOfDayMs(const Tick& tick) {
    int h, m, s;
    if (std::sscanf(tick.UpdateTime, "%d:%d:%d", &h, &m, &s) != 3) return -1;
    // 09:30:01 with 500 ms gives 34201 * 1000 + 500 = 34201500.
    return ((h * 60LL + m) * 60 + s) * 1000 + tick.UpdateMillisec;
}

}  // namespace

Clock systemClock() {
    return [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
}

void stampTime(Tick& tick, const std::string& tradingDay, std::int64_t nowMs) {
    // UTC+8 wall time, whatever the machine's zone.
    const std::int64_t local = nowMs + 8 * 3600 * 1000LL;
    const std::int64_t daySeconds = (local / 1000) % 86400;
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", static_cast<int>(daySeconds / 3600),
                  static_cast<int>(daySeconds / 60 % 60), static_cast<int>(daySeconds % 60));
    copyText(tick.UpdateTime, time);
    tick.UpdateMillisec = static_cast<int>(local % 1000);
    if (!tradingDay.empty()) {
        copyText(tick.TradingDay, tradingDay);
    } else {
        // Days since the epoch to a civil date (proleptic Gregorian).
        std::int64_t z = local / 86400000 + 719468;
        // The offset counts days from 1 March of year 0, so a leap day ends its year, and January
        // and February need one added to the year. Day 0 gives era 4, doe 135080, yoe 369, doy
        // 306, mp 10 and so 19700101.
        const std::int64_t era = z / 146097, doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t mo = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (mo <= 2);
        char day[16];
        std::snprintf(day, sizeof day, "%04d%02d%02d", static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d));
        copyText(tick.TradingDay, day);
    }
}

// The step is 1000 / rate cut to whole milliseconds, at least 1: rate 3 gives 333, rate 2000 gives
// 1.
RandomWalk::RandomWalk(const FrontConfig& config, Clock clock)
    : m_tradingDay(config.tradingDay),
      m_step(std::max<long long>(1, static_cast<long long>(1000.0 / config.rate))),
      m_clock(std::move(clock)),
      m_random(config.seed) {
    for (const Instrument& in : config.instruments)
        m_states.push_back({in, in.startPrice, in.startPrice, in.startPrice, in.startPrice});
}

// A batch holds one tick per instrument, all stamped with one clock reading. The instruments share
// one generator, so their list and the order of draws (move, lots, then bid and ask depth per
// level) decide what a seed produces.
bool RandomWalk::next(std::vector<Tick>& ticks, std::chrono::milliseconds& delay) {
    ticks.clear();
    delay = m_step;
    const std::int64_t now = m_clock();
    std::uniform_int_distribution<int> move(-2, 2), lots(1, 20), depth(1, 50);
    for (State& s : m_states) {
        const double tick = s.instrument.priceTick;
        // Whole ticks from the start price, rounded so a tick like 0.2 leaves no binary residue.
        if (!s.first) {
            // At price 0.4 with tick 0.2, a draw of -2 gives 0, which is raised to one tick, 0.2.
            const double moved = std::max(tick, s.price + move(m_random) * tick);
            s.price = std::round(moved / tick) * tick;
            s.price = std::round(s.price * 1e6) / 1e6;
        }
        s.first = false;
        const int traded = lots(m_random);
        s.volume += traded;
        s.turnover += s.price * traded;
        s.high = std::max(s.high, s.price);
        s.low = std::min(s.low, s.price);

        Tick t{};
        copyText(t.InstrumentID, s.instrument.code);
        copyText(t.ExchangeID, s.instrument.exchange);
        copyText(t.ExchangeInstID, s.instrument.code);
        t.LastPrice = s.price;
        t.PreSettlementPrice = t.PreClosePrice = s.instrument.startPrice;
        t.OpenPrice = s.open;
        t.HighestPrice = s.high;
        t.LowestPrice = s.low;
        t.Volume = s.volume;
        t.Turnover = s.turnover;
        t.OpenInterest = t.PreOpenInterest = 10000;
        t.UpperLimitPrice = std::round(s.instrument.startPrice * 1.1 * 1e6) / 1e6;
        t.LowerLimitPrice = std::round(s.instrument.startPrice * 0.9 * 1e6) / 1e6;
        // lots draws at least 1, so the volume is above zero here. 5 lots at 10, then 15 at 12,
        // give 230 / 20 = 11.5.
        t.AveragePrice = s.turnover / s.volume;
        double* bids[] = {&t.BidPrice1, &t.BidPrice2, &t.BidPrice3, &t.BidPrice4, &t.BidPrice5};
        double* asks[] = {&t.AskPrice1, &t.AskPrice2, &t.AskPrice3, &t.AskPrice4, &t.AskPrice5};
        int* bidVolumes[] = {&t.BidVolume1, &t.BidVolume2, &t.BidVolume3, &t.BidVolume4, &t.BidVolume5};
        int* askVolumes[] = {&t.AskVolume1, &t.AskVolume2, &t.AskVolume3, &t.AskVolume4, &t.AskVolume5};
        for (int level = 0; level < 5; ++level) {
            *bids[level] = s.price - (level + 1) * tick;
            *asks[level] = s.price + (level + 1) * tick;
            *bidVolumes[level] = depth(m_random);
            *askVolumes[level] = depth(m_random);
        }
        stampTime(t, m_tradingDay, now);
        ticks.push_back(t);
    }
    return true;
}

CsvReplay::CsvReplay(const FrontConfig& config, const std::string& text)
    : m_recordedPace(config.csvRecordedPace),
      m_loop(config.csvLoop),
      m_step(std::max<long long>(1, static_cast<long long>(1000.0 / config.rate))) {
    std::stringstream in(text);
    std::string line;
    std::vector<std::string> header;
    int lineNo = 0;
    while (std::getline(in, line)) {
        // Blank lines count too, so the number in the warning matches the file.
        ++lineNo;
        if (line.empty() || line == "\r") continue;
        if (header.empty()) {
            header = splitCsv(line);
            continue;
        }
        const std::vector<std::string> cells = splitCsv(line);
        Tick tick{};
        // The first refused cell drops the whole row. Recorded pace also needs a readable time,
        // because next subtracts the times of neighbouring rows.
        bool ok = cells.size() == header.size();
        for (size_t i = 0; ok && i < cells.size(); ++i) ok = mdapi::setDepthField(tick, header[i], cells[i]);
        if (ok && m_recordedPace) ok = timeOfDayMs(tick) >= 0;
        if (!ok) {
            KR_LOG(utils::LOG_WARN, "csv line %d skipped: it does not parse", lineNo);
            continue;
        }
        m_rows.push_back(tick);
    }
}

bool CsvReplay::next(std::vector<Tick>& ticks, std::chrono::milliseconds& delay) {
    ticks.clear();
    if (m_next >= m_rows.size()) {
        // The empty check keeps a looping replay without rows from indexing an empty vector.
        if (!m_loop || m_rows.empty()) return false;
        m_next = 0;
    }
    delay = m_step;
    // 09:00:00.500 followed by 09:00:01.000 waits 500 ms. Passing midnight makes the gap negative,
    // so that row does not wait.
    if (m_recordedPace) {
        // The first row, and a row earlier than the one before it, goes at once.
        const long long gap = m_next == 0 ? 0 : timeOfDayMs(m_rows[m_next]) - timeOfDayMs(m_rows[m_next - 1]);
        delay = std::chrono::milliseconds(gap > 0 ? gap : 0);
    }
    ticks.push_back(m_rows[m_next++]);
    return true;
}

// Any source name but "random" means CSV. Only an unreadable file sets error; one without a usable
// row still makes a source, whose first next returns false.
std::unique_ptr<TickSource> makeTickSource(const FrontConfig& config, Clock clock, std::string& error) {
    if (config.source == "random") return std::make_unique<RandomWalk>(config, std::move(clock));
    std::string text;
    if (!utils::readWholeFile(config.csvFile, text)) {
        error = "cannot read " + config.csvFile;
        return nullptr;
    }
    return std::make_unique<CsvReplay>(config, text);
}

}  // namespace simmd
