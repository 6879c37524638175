// Public header of kr_simmdfront.
// Settings of the simulated market-data front, read from its INI file.
#pragma once

#include <string>
#include <vector>

#include "mdquoter/utils/Configuration.h"

namespace simmd {

struct Account {
    std::string brokerId;
    std::string userId;
    std::string password;
};

struct Instrument {
    std::string code;
    std::string exchange;
    double startPrice = 0;
    double priceTick = 1;
};

struct FrontConfig {
    std::string listenAddress = "127.0.0.1:7201";
    std::string logProperties;
    std::vector<Account> accounts;
    std::vector<Instrument> instruments;
    // Empty: the UTC+8 date of the clock at each tick.
    std::string tradingDay;
    // "random" (a random walk) or "csv" (replay of a recorded file).
    std::string source = "random";
    unsigned seed = 1;
    // Random walk: ticks per second of each instrument; csv: rows per second at a fixed pace.
    double rate = 2;
    std::string csvFile;
    // Replay at the pace the rows' UpdateTime and UpdateMillisec record, else at the fixed rate.
    bool csvRecordedPace = true;
    bool csvLoop = false;
};

// [front] listen_address, log4cxx_property_file, trading_day, source, seed, rate, csv_file,
// csv_pace (recorded|fixed), csv_loop; [accounts] count with [accountN] broker_id, user_id,
// password; [instruments] count with [instrumentN] code, exchange, start_price, price_tick.
// False with the reason when a value is unusable.
bool loadFrontConfig(const utils::Configuration& ini, FrontConfig& config, std::string& error);

}  // namespace simmd
