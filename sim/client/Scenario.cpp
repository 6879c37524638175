/*
 * Reads a key=value file into a Scenario and builds from it the two larger documents the client
 * sends. readScenario first collects all lines in a map and only then picks the fields through
 * need, optional and number, so the order of lines does not matter and an unknown key is ignored.
 * tradeConfig and oneLotGroup work on the finished fields and change nothing; both use the same
 * account, so the order names the account that was configured.
 */
#include "Scenario.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string.hpp>

#include "records/ClientProtocol.h"
#include "records/FieldIO.h"

namespace scripted {

namespace {

using Values = std::map<std::string, std::string>;

std::string need(const Values& values, const std::string& key) {
    const auto found = values.find(key);
    // A key with a blank value counts as missing: "market=" fails with "scenario: no market".
    if (found == values.end() || found->second.empty()) throw std::runtime_error("scenario: no " + key);
    return found->second;
}

std::string optional(const Values& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

int number(const Values& values, const std::string& key) {
    const std::string text = need(values, key);
    try {
        size_t used = 0;
        const int n = std::stoi(text, &used);
        // stoi stops at the first character that is no digit: for "12x" it returns 12 with used 2,
        // while the size is 3, so the text is refused below.
        if (used == text.size()) return n;
    } catch (const std::exception&) {
    }
    // Thrown outside the try block, so the handler above, which drops stoi's own exceptions,
    // cannot swallow it too.
    throw std::runtime_error("scenario: " + key + " is not a number: " + text);
}

std::vector<std::string> list(const Values& values, const std::string& key) {
    std::vector<std::string> items;
    // Empty parts are kept: "a,,b" gives three items, the middle one empty.
    boost::split(items, need(values, key), boost::is_any_of(","));
    for (auto& item : items) boost::trim(item);
    return items;
}

// The first line of the file, without its line end.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) throw std::runtime_error("scenario: cannot read " + path);
    // Only line-end characters go, so a password that ends in a space keeps it.
    boost::trim_right_if(line, boost::is_any_of("\r\n"));
    return line;
}

// Leaves password and name unset; readScenario fills them in for the sample account alone.
zaduviriv::CAccountInfo account(const Values& values, const std::string& id) {
    zaduviriv::CAccountInfo a;
    a.m_nPlatformID = number(values, "platform");
    a.m_nBrokerID = number(values, "broker");
    a.m_nAccountType = number(values, "account_type");
    a.m_strAccountID = id;
    a.m_strSubAccount = "";
    return a;
}

}  // namespace

Scenario readScenario(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("scenario: cannot read " + path);
    Values values;
    std::string line;
    while (std::getline(in, line)) {
        boost::trim(line);
        // A "#" counts only at the start of the trimmed line; later in a line it belongs to the
        // value.
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("scenario: not key=value: " + line);
        // Splitting at the first "=" lets a value hold more of them: "key=a=b" stores "a=b". A key
        // given twice keeps the later value.
        values[boost::trim_copy(line.substr(0, eq))] = boost::trim_copy(line.substr(eq + 1));
    }

    Scenario s;
    s.service = need(values, "service");
    s.user = need(values, "user");
    s.password = firstLine(need(values, "password_file"));
    s.account = account(values, need(values, "account"));
    s.account.m_strPassword = need(values, "account_password");
    s.account.m_strAccountName = optional(values, "account_name");
    s.otherAccount = account(values, need(values, "other_account"));
    s.brokerName = need(values, "broker_name");
    s.tradeLine = list(values, "trade_line");
    s.quoteLine = list(values, "quote_line");
    s.market = need(values, "market");
    s.product = need(values, "product");
    s.instrument = need(values, "instrument");
    s.historyFirst = need(values, "history_first");
    s.historyLast = need(values, "history_last");
    s.historyOrders = number(values, "history_orders");
    s.historyDeals = number(values, "history_deals");
    s.historyPositions = number(values, "history_positions");
    s.historyBalance = std::stod(need(values, "history_balance"));
    s.settlementDay = need(values, "settlement_day");
    // Without this key the pid stays 0, which makes main skip the step that needs it.
    if (!optional(values, "broker_pid").empty()) s.brokerPid = number(values, "broker_pid");
    return s;
}

zaduviriv::CFtTradeConfig Scenario::tradeConfig(const std::string& project) const {
    using namespace zaduviriv;
    // This one name links the parts: the account's configuration names it as its lines, and the
    // broker's two maps hold the addresses under it.
    const std::string line = "scripted";
    CFtTradeConfig config;
    config.accounts = {account};

    CFtAccountConfig accountConfig;
    accountConfig.m_strIdcName = line;
    accountConfig.m_strQuoteIdcName = line;
    accountConfig.m_strAlias = account.m_strAccountID;
    accountConfig.m_compliance.m_bAllowAllInstruments = true;
    config.accountConfigs = {accountConfig};

    CFtAccountGroupConfig group;
    group.m_strName = project;
    group.m_accounts = {account};
    group.m_weights[account.toKey()] = 1;
    config.groups = {group};

    CFtBrokerInfo broker;
    broker.m_nPlatformId = account.m_nPlatformID;
    broker.m_nBrokerId = account.m_nBrokerID;
    broker.m_strBrokerName = brokerName;
    broker.m_strBrokerAbbr = brokerName;
    broker.m_mapTradeLines[line] = tradeLine;
    broker.m_mapQuoteLines[line] = quoteLine;
    config.brokers = {broker};
    return config;
}

bson::BSONObj Scenario::oneLotGroup(const std::string& project, const std::string& market, const std::string& product,
                                   const std::string& instrument, double lastPrice, double band,
                                   double cancelInterval, const std::string& source) const {
    using namespace zaduviriv;
    CFtPlaceOrderParam p;
    p.m_eOperationType = OPT_OPEN_LONG;
    p.m_dPrice = lastPrice;
    p.m_nHedgeFlag = '1';
    p.m_eOrderType = ORDER_WHOLE_ONCE;
    p.m_ePriceType = PRICE_LAST;
    p.m_strMarket = market;
    p.m_strProduct = product;
    p.m_strStockCode = instrument;
    p.m_dFloatPrice = band;
    p.m_dSingleFloat = 0;
    p.m_dSingleNum = 1;
    p.m_dOrderInterval = 1;
    p.m_dCancelInterval = cancelInterval;
    p.m_dTotalNum = 1;
    p.m_dFirstRate = 1;
    // cancelInterval fills both interval fields, so a caller gives one value for the two.
    p.m_dFirstCancelInterval = cancelInterval;
    p.m_strSource = source;
    CFtTaskGroupParam group;
    group.account = {account};
    group.positionType = 1;
    group.weights = {1};
    group.param = p;

    bson::BSONObjBuilder b;
    b.append("project_name", project);
    // An array, although it holds a single group.
    bson::BSONArrayBuilder params;
    utils::writeElement(params, group);
    b.appendArray("params", params.arr());
    b.append("groupType", 0);  // a plain instruction
    return b.obj();
}

}  // namespace scripted
