// Internal to sim/client/: included by its own source files (the restart suite builds them too).
// What the scripted client needs to know of the running system: the service's address, the sample
// user, the sample account with its broker lines, the instrument it trades, and the history rows
// seeded into the database. Read from a file of key=value lines ("#" starts a comment) that the
// run script writes; the user's password comes from a file of its own.
#pragma once

#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/TradeConfig.h"

namespace scripted {

struct Scenario {
    std::string service;  // host:port of the trade service
    std::string user;     // the sample user of the account server and the user tables
    std::string password;
    zaduviriv::CAccountInfo account;       // the sample account, its trading password included
    zaduviriv::CAccountInfo otherAccount;  // an account of nobody's configuration, with history rows
    std::string brokerName;
    std::vector<std::string> tradeLine;  // addresses of the account's trade line
    std::vector<std::string> quoteLine;  // and of its market-data line
    std::string market, product, instrument;
    // Seeded history of the account: orders and deals over [historyFirst, historyLast], positions
    // and the account row of historyLast.
    std::string historyFirst, historyLast;
    int historyOrders = 0, historyDeals = 0, historyPositions = 0;
    double historyBalance = 0;
    // The day whose settlement statement the simulated broker holds.
    std::string settlementDay;
    // The broker host's pid: when set, the last step kills it and expects the system to recover.
    int brokerPid = 0;

    // The account's configuration as "updateFutureTradeConfig" sends it: one account, one group
    // named project, one broker with a trade and a quote line.
    zaduviriv::CFtTradeConfig tradeConfig(const std::string& project) const;
    // The parameters of "createTaskGroup" in the project: one instruction on the account, open long
    // one lot of the instrument at the last price, sent whole at once while the last price stays
    // within the band around lastPrice (the largest double: any price), cancelled after the interval.
    bson::BSONObj oneLotGroup(const std::string& project, const std::string& market, const std::string& product,
                              const std::string& instrument, double lastPrice, double band, double cancelInterval,
                              const std::string& source) const;
};

// Reads the scenario file; throws std::runtime_error naming what is missing or wrong.
Scenario readScenario(const std::string& path);

}  // namespace scripted
