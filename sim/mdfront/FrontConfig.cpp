/*
 * Turns the INI settings into a FrontConfig, checking them as it goes. The single settings come
 * first, then the numbered account and instrument sections, and the first unusable value ends the
 * load with false and a reason in error. Fields assigned before that point keep their new values,
 * so a failed load leaves config partly filled.
 */
#include "FrontConfig.h"

#include <cstdlib>

namespace simmd {

namespace {

// The whole text must be a number: "2.5" passes, "2.5x" leaves end at the x and fails. Empty text
// is refused first because strtod would stop at its terminator and yield 0.
bool toDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace

bool loadFrontConfig(const utils::Configuration& ini, FrontConfig& config, std::string& error) {
    auto value = [&](const std::string& section, const std::string& key, const std::string& fallback) {
        const std::string v = ini.getString(section, key);
        return v.empty() ? fallback : v;
    };
    config.listenAddress = value("front", "listen_address", config.listenAddress);
    config.logProperties = ini.getString("front", "log4cxx_property_file");
    config.tradingDay = ini.getString("front", "trading_day");
    config.source = value("front", "source", config.source);
    config.seed = static_cast<unsigned>(ini.getInt("front", "seed", static_cast<int>(config.seed)));
    config.csvFile = ini.getString("front", "csv_file");
    config.csvRecordedPace = value("front", "csv_pace", "recorded") != "fixed";
    config.csvLoop = ini.getInt("front", "csv_loop", 0) != 0;
    if (!toDouble(value("front", "rate", "2"), config.rate) || config.rate <= 0) {
        error = "rate must be a positive number";
        return false;
    }
    if (config.source != "random" && config.source != "csv") {
        error = "source must be random or csv";
        return false;
    }
    if (config.source == "csv" && config.csvFile.empty()) {
        error = "csv_file is missing";
        return false;
    }
    config.accounts.clear();
    // A count of 2 reads account1 and account2; sections numbered above the count are ignored, and
    // zero leaves the list empty.
    for (int i = 1, n = ini.getInt("accounts", "count", 0); i <= n; ++i) {
        const std::string section = "account" + std::to_string(i);
        Account a{ini.getString(section, "broker_id"), ini.getString(section, "user_id"),
                  ini.getString(section, "password")};
        if (a.userId.empty()) {
            error = section + ": user_id is missing";
            return false;
        }
        config.accounts.push_back(a);
    }
    config.instruments.clear();
    for (int i = 1, n = ini.getInt("instruments", "count", 0); i <= n; ++i) {
        const std::string section = "instrument" + std::to_string(i);
        Instrument in;
        in.code = ini.getString(section, "code");
        in.exchange = ini.getString(section, "exchange");
        // The empty fallback makes start_price mandatory, while a blank price_tick becomes 1.
        if (in.code.empty() || !toDouble(value(section, "start_price", ""), in.startPrice) ||
            !toDouble(value(section, "price_tick", "1"), in.priceTick) || in.priceTick <= 0 || in.startPrice <= 0) {
            error = section + ": code, start_price or price_tick unusable";
            return false;
        }
        config.instruments.push_back(in);
    }
    return true;
}

}  // namespace simmd
