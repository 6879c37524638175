/*
 * Runs a simulated futures broker for a host: it loads accounts, instruments and rates from an INI
 * file, answers BSON requests per connection, and fills orders at their own limit price by a
 * configured fill mode. handleRequest finds the connection's session, handles login and
 * subscription itself and sends other calls through a table of handlers that need a logged-in
 * account. An order passes from order() to placeOrder(), checkOrder() and fill(), which change the
 * account's orders, trades and positions. Results go to every subscribed session of that account
 * as pushes, while direct replies are queued first. init() has to succeed before requests are
 * served, and the destructor saves what is left before the writer thread ends.
 */
#include "SimBroker.h"

#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <boost/algorithm/string.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include "SimInternal.h"
#include "broker/BrokerLog.h"
#include "net/RPCServer.h"
#include "platform/AppDataFolder.h"
#include "platform/CodePage.h"
#include "records/FieldIO.h"

namespace simbroker {

using namespace zaduviriv;

namespace {

// Items are trimmed before the empty test, so "a, b,,c" gives a, b and c, and an empty text gives
// an empty list instead of one empty item. The check for missing accounts in loadConfiguration
// relies on that.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    boost::split(items, text, boost::is_any_of(","));
    std::vector<std::string> out;
    for (auto& item : items) {
        boost::trim(item);
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The whole text has to be a finite number, or the default is taken: "0.1" gives 0.1, while
// "0.1x", "nan" and "inf" give dflt. A typing error in the INI file therefore falls back without a
// message.
double getDouble(const utils::Configuration& c, const std::string& section, const std::string& key, double dflt) {
    const std::string text = c.getString(section, key);
    if (text.empty()) return dflt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return (end && *end == '\0' && std::isfinite(v)) ? v : dflt;
}

// Two overloads under one name, so that query() writes a plain vector and a chunked DayList with
// the same call.
template <class R>
void appendList(bson::BSONObjBuilder& b, const char* key, const std::vector<R>& items) {
    utils::writeField(b, key, items);
}

template <class R>
void appendList(bson::BSONObjBuilder& b, const char* key, const DayList<R>& items) {
    writeDayList(b, key, items);
}

// Texts of the INI file are UTF-8; the wire's are GBK.
std::string gbk(const std::string& utf8) {
    // When the conversion fails the text goes out as it was read, so a name is not lost.
    std::string out;
    return platform::convertCodePage(platform::kAnsiCodePage, "UTF-8", utf8, out, "?") ? out : utf8;
}

bool isClose(int offset) { return offset != kOpen; }

// A text filter of a query: absent means no filter; any type but text is refused like other
// malformed content (BSONException), never read as an empty filter that matches everything.
std::string textFilter(const bson::BSONObj& content, const char* key) {
    const bson::BSONElement e = content[key];
    return e.eoo() ? std::string() : e.String();
}

// A position record with its running amounts at zero (records start unset).
PositionDetail freshPosition() {
    PositionDetail p;
    p.SettlementID = 1;
    p.CloseVolume = 0;
    p.CloseAmount = 0;
    p.CloseProfit = p.CloseProfitByDate = p.CloseProfitByTrade = 0;
    p.PositionProfit = p.PositionProfitByDate = p.PositionProfitByTrade = p.FloatProfit = 0;
    p.ExchMargin = 0;
    p.LastSettlementPrice = p.SettlementPrice = 0;
    p.OpenCost = p.PositionCost = 0;
    return p;
}

}  // namespace

// The match is exact and in lower case. On an unknown word mode keeps its value and the result is
// false, which loadConfiguration turns into a failed start, so a misspelt mode is not replaced by
// the default.
bool parseFillMode(const std::string& text, FillMode& mode) {
    if (text == "limit") mode = FillMode::Limit;
    else if (text == "partial") mode = FillMode::Partial;
    else if (text == "resting") mode = FillMode::Resting;
    else if (text == "reject") mode = FillMode::Reject;
    else return false;
    return true;
}

// Makes a SHA-512 crypt hash with a fresh random salt, so hashing one password twice gives two
// different texts; compare through checkPassword(), not by hashing again. An empty result means
// failure.
std::string hashPassword(const std::string& text) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return std::string();
    crypt_data data{};
    const char* hash = crypt_r(text.c_str(), salt, &data);
    // crypt_r may report failure with a text that starts with '*' instead of a null pointer, hence
    // the test for '$'.
    return (hash && hash[0] == '$') ? std::string(hash) : std::string();
}

// The stored hash carries its own method and salt, so passing it as the setting repeats the same
// computation; equal results mean equal passwords.
bool checkPassword(const std::string& text, const std::string& hash) {
    // An account with no bank link has an empty bankHash, and no password may match that.
    if (hash.empty()) return false;
    crypt_data data{};
    const char* again = crypt_r(text.c_str(), hash.c_str(), &data);
    return again && hash == again;
}

// The two states in which an order still has volume open. cancel() accepts just these, and
// checkOrder() counts the remaining volume of closes that are in them.
bool Account::isWorking(const OrderDetail& order) {
    return order.OrderStatus == kNoTradeQueueing || order.OrderStatus == kPartTraded;
}

// Rebuilds the list from the orders themselves, in ascending index. Indices stay good because
// orders are appended; placeOrder() and cancel() keep the same list up to date one order at a
// time.
void Account::indexWorking() {
    working.clear();
    for (size_t i = 0; i < orders.size(); ++i)
        if (isWorking(orders[i])) working.push_back(i);
}

// Keeps a running sum, so a new order does not pay for a pass over all positions. With 3 positions
// and marginCount 2, one margin is added; with marginCount above the number of positions, the sum
// starts again from 0. Margins changed in place are not noticed here, so such a change has to be
// followed by positionsChanged().
double Account::margin() const {
    // Positions opened since the last sum are added on in their order, as a pass over all of them
    // would add them.
    if (marginCount > positions.size()) {
        marginSum = 0;
        marginCount = 0;
    }
    for (; marginCount < positions.size(); ++marginCount) marginSum += positions[marginCount].Margin;
    return marginSum;
}

AccountDetail Account::detail(const std::string& tradingDay) const {
    AccountDetail d;
    // A counter fills every amount; those this broker does not keep are 0, never left unset (the
    // service's funds add them up).
    d.PreMortgage = d.PreCredit = d.PreDeposit = d.PreMargin = d.InterestBase = d.Interest = d.CashIn = 0;
    d.Reserve = d.Credit = d.Mortgage = d.ExchangeMargin = d.DeliveryMargin = d.ExchangeDeliveryMargin = 0;
    d.PreBalance = preBalance;
    d.Deposit = deposit;
    d.Withdraw = withdraw;
    d.CurrMargin = margin();
    d.Commission = commission;
    d.CloseProfit = closeProfit;
    d.PositionProfit = 0;
    d.Balance = balance();
    d.Available = available();
    // The whole available amount may be withdrawn; no part of it is held back as frozen, in line
    // with the zeros below.
    d.WithdrawQuota = available();
    d.FrozenMargin = 0;
    d.FrozenCash = 0;
    d.FrozenCommission = 0;
    d.TradingDay = tradingDay;
    d.SettlementID = 1;
    return d;
}

SimBroker::SimBroker(SimBrokerTimings timings, Clock clock) : m_timings(timings), m_clock(std::move(clock)) {
    // Without a clock of the caller's, wall time in seconds is used.
    if (!m_clock) m_clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // Calls that need a logged-in account. The query names that share query() are told apart there
    // by their text, so a new one needs a line here and a branch there; with the line alone the
    // client would get an empty document. Login, subscription and the connection calls are handled
    // in handleRequest before this table is searched.
    m_handlers = {
        {"order", &SimBroker::order},
        {"cancel", &SimBroker::cancel},
        {"queryOrder", &SimBroker::query},
        {"queryAccount", &SimBroker::query},
        {"queryBusiness", &SimBroker::query},
        {"queryPositionDetail", &SimBroker::query},
        {"queryExchange", &SimBroker::query},
        {"queryInstrument", &SimBroker::query},
        {"queryInstrumentMarginRate", &SimBroker::query},
        {"queryInstrumentCommissionRate", &SimBroker::query},
        {"queryTransferBank", &SimBroker::query},
        {"queryInvestor", &SimBroker::query},
        {"queryBankAmount", &SimBroker::queryBankAmount},
        {"bankTransfer", &SimBroker::bankTransfer},
        {"queryTransferSerial", &SimBroker::queryTransferSerial},
        {"querySettlementInfo", &SimBroker::querySettlementInfo},
        {"updateUserPassword", &SimBroker::updateUserPassword},
        {"updateTradingAccountPassword", &SimBroker::updateTradingAccountPassword},
    };
}

SimBroker::~SimBroker() {
    // The pool counts its holders process-wide, so a stop is due just when init() got as far as
    // the start.
    if (m_filling) ChunkPool::instance().stopFiller();
    if (m_orderTimes >= 0) ::close(m_orderTimes);
    // A batch whose flush never ran (the module's I/O service stopped): its changes still count.
    saveChanges();
    // No writer was started when the state is not stored, when there is no I/O service, or when
    // init() stopped early.
    if (!m_writer.joinable()) return;
    {
        // The flag changes under the lock the writer waits with, so the wake-up cannot fall
        // between its test of the flag and its wait.
        std::lock_guard<std::mutex> lock(m_writeLock);
        m_stopWriter = true;  // after the copy it holds, if any
        m_writeWake.notify_one();
    }
    m_writer.join();
}

// The order of the steps matters: configuration first, since it gives the accounts and the state
// path, then the saved state on top of it, then storage and threads, and m_ready last. A false
// return leaves the broker unready, and the log tells why for a bad configuration or a damaged
// state file.
bool SimBroker::init(const std::shared_ptr<utils::Configuration>& configuration) {
    try {
        if (!loadConfiguration(*configuration)) {
            BROKER_ERROR("sim broker: bad configuration file " + configuration->path());
            return false;
        }
    } catch (const std::exception& e) {
        BROKER_ERROR("sim broker: bad configuration file " + configuration->path() + ": " + e.what());
        return false;
    }
    if (!loadState()) {
        // Starting from the INI file would silently drop the books the file holds.
        BROKER_ERROR("sim broker: damaged state file " + m_statePath);
        return false;
    }
    // An empty path means there is no application data folder: the broker runs, but its state
    // lives in memory alone.
    if (!m_statePath.empty()) {
        // With a module thread the state goes on in change logs; without one, as whole files.
        if (m_ioService && !startGeneration()) return false;
        // Without a module thread the file is rewritten just when loading left something changed;
        // a failed write fails the start.
        if (!m_ioService && m_changed && !writeState(m_state, m_statePath)) return false;
        markSaved();
        // Started after the first generation exists and the loaded state is marked as saved.
        if (m_ioService) m_writer = std::thread([this] { writerLoop(); });
    }
    if (m_ioService) {
        ChunkPool::instance().startFiller();
        m_filling = true;
    }
    // Until here pushListed() keeps no documents for the change log.
    m_ready = true;
    BROKER_INFO((boost::format("sim broker: %1% accounts, %2% instruments, trading day %3%") % m_accounts.size() %
                 m_instruments.size() % m_state.tradingDay)
                    .str());
    return true;
}

// Fills the members as it reads, and returns false at the first entry it cannot accept, leaving
// the rest unread. The instruments have to come before the accounts, because the opening positions
// look up exchange, multiplier and margin ratio.
bool SimBroker::loadConfiguration(const utils::Configuration& c) {
    const std::string s = "simbroker";
    m_state.tradingDay = c.getString(s, "trading_day");
    // Remembers that the day was given in the configuration and not taken from the clock.
    m_fixedDay = !m_state.tradingDay.empty();
    if (!m_fixedDay) m_state.tradingDay = today();
    // Days are compared as text throughout, for example when closable() sorts by age, and that
    // gives date order just for texts of equal length.
    if (m_state.tradingDay.size() != 8) return false;
    m_frontId = c.getInt(s, "front_id", 1);
    const std::string tag = c.getString(s, "source_tag");
    if (!tag.empty()) m_sourceTag = tag;
    const std::string mode = c.getString(s, "fill_mode");
    if (!mode.empty() && !parseFillMode(mode, m_fillMode)) return false;
    const std::string orderTimes = c.getString(s, "order_times");
    if (!orderTimes.empty()) {
        // Opened for appending, so a restart adds to the lines already there. A file that was
        // asked for and cannot be opened fails the start.
        m_orderTimes = ::open(orderTimes.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m_orderTimes < 0) return false;
    }
    const std::string stateFile = c.getString(s, "state_file");
    const std::string appData = platform::appDataFolder();
    // The configured name is taken relative to the application data folder.
    if (!appData.empty()) m_statePath = appData + "/" + (stateFile.empty() ? "KrSimBroker/state.bson" : stateFile);

    for (const auto& id : splitList(c.getString(s, "exchanges"))) {
        ExchangeDetail e;
        e.ExchangeID = id;
        e.ExchangeName = gbk(c.getString("exchange." + id, "name"));
        e.ExchangeProperty = '0';
        m_exchanges.push_back(e);
    }
    for (const auto& id : splitList(c.getString(s, "instruments"))) {
        const std::string sec = "instrument." + id;
        Instrument in;
        InstrumentDetail& d = in.detail;
        d.InstrumentID = id;
        d.ExchangeInstID = id;
        d.ExchangeID = c.getString(sec, "exchange");
        d.ProductID = c.getString(sec, "product");
        d.InstrumentName = gbk(c.getString(sec, "name"));
        // Without a name of its own, the instrument is shown under its ID.
        if (d.InstrumentName.empty()) d.InstrumentName = id;
        d.ProductClass = '1';
        d.VolumeMultiple = c.getInt(sec, "multiplier", 0);
        d.PriceTick = getDouble(c, sec, "tick", 0);
        d.ExpireDate = c.getString(sec, "expiry");
        d.MinLimitOrderVolume = c.getInt(sec, "min_volume", 1);
        d.MaxLimitOrderVolume = c.getInt(sec, "max_volume", 1000);
        d.MinMarketOrderVolume = d.MinLimitOrderVolume;
        d.MaxMarketOrderVolume = d.MaxLimitOrderVolume;
        d.IsTrading = 1;
        d.InstLifePhase = '1';
        d.PositionType = '2';
        d.PositionDateType = '2';
        // "20240621" gives year 2024 and month 6; an expiry of another length leaves both unset.
        if (d.ExpireDate.size() == 8) {
            d.DeliveryYear = std::atoi(d.ExpireDate.substr(0, 4).c_str());
            d.DeliveryMonth = std::atoi(d.ExpireDate.substr(4, 2).c_str());
        }
        // One ratio serves longs and shorts, and it is the one checkOrder() and fill() compute
        // with; the detail's two fields just report it.
        in.marginRatio = getDouble(c, sec, "margin_ratio", 0.1);
        d.LongMarginRatio = in.marginRatio;
        d.ShortMarginRatio = in.marginRatio;
        const std::string fm = c.getString(sec, "fill_mode");
        if (!fm.empty()) {
            if (!parseFillMode(fm, in.fillMode)) return false;
            // Marks the mode as the instrument's own, since the value of fillMode alone cannot
            // tell a chosen mode from an untouched one.
            in.hasFillMode = true;
        }
        // checkOrder() divides by the tick and amounts are multiplied by the multiplier, so
        // neither may be zero or less.
        if (d.ExchangeID.empty() || d.VolumeMultiple <= 0 || !(d.PriceTick > 0)) return false;
        // Rates are kept per product, so the instruments of one product share a section. A missing
        // rate counts as 0, which means no fee of that kind.
        const std::string rate = "rate." + d.ProductID;
        CommissionRateDetail& r = in.commission;
        r.InstrumentID = id;
        r.OpenRatioByMoney = getDouble(c, rate, "open_by_money", 0);
        r.OpenRatioByVolume = getDouble(c, rate, "open_by_volume", 0);
        r.CloseRatioByMoney = getDouble(c, rate, "close_by_money", 0);
        r.CloseRatioByVolume = getDouble(c, rate, "close_by_volume", 0);
        r.CloseTodayRatioByMoney = getDouble(c, rate, "close_today_by_money", 0);
        r.CloseTodayRatioByVolume = getDouble(c, rate, "close_today_by_volume", 0);
        m_instruments[id] = in;
    }
    for (const auto& id : splitList(c.getString(s, "banks"))) {
        BankDetail b;
        b.BankID = id;
        b.BankBranchID = c.getString("bank." + id, "branch");
        b.BankName = gbk(c.getString("bank." + id, "name"));
        m_banks.push_back(b);
    }
    const auto accounts = splitList(c.getString(s, "accounts"));
    if (accounts.empty()) return false;
    for (const auto& id : accounts) {
        const std::string sec = "account." + id;
        Account a;
        a.id = id;
        const std::string password = c.getString(sec, "password");
        const std::string fund = c.getString(sec, "fund_password");
        const std::string bank = c.getString(sec, "bank_password");
        a.userHash = hashPassword(password);
        // Without a fund password the login password serves for both.
        a.fundHash = hashPassword(fund.empty() ? password : fund);
        // No bank password: the account has no bank link.
        if (!bank.empty()) a.bankHash = hashPassword(bank);
        // An empty hash here means hashing failed. For the bank that is an error just when a
        // password was given, because an empty bankHash otherwise stands for no bank link.
        if (a.userHash.empty() || a.fundHash.empty() || (!bank.empty() && a.bankHash.empty())) return false;
        a.bankAccount = c.getString(sec, "bank_account");
        a.bankBalance = getDouble(c, sec, "bank_balance", 0);
        a.brokerId = c.getString(sec, "broker_id");
        a.preBalance = getDouble(c, sec, "balance", 0);
        // Yesterday's positions: instrument:direction(0 long, 1 short):volume:price, comma-separated.
        int n = 0;
        for (const auto& item : splitList(c.getString(sec, "positions"))) {
            std::vector<std::string> f;
            boost::split(f, item, boost::is_any_of(":"));
            // The instrument has to be known before the lookup below, because operator[] would add
            // an empty one under an unknown name.
            if (f.size() != 4 || !m_instruments.count(f[0])) return false;
            const Instrument& in = m_instruments[f[0]];
            PositionDetail p = freshPosition();
            p.InstrumentID = f[0];
            p.BrokerID = a.brokerId;
            p.ExchangeID = in.detail.ExchangeID;
            p.HedgeFlag = kSpeculation;
            p.Direction = f[1] == "1" ? kSell : kBuy;
            p.Volume = std::atoi(f[2].c_str());
            p.OpenPrice = std::strtod(f[3].c_str(), nullptr);
            // Differs from any trading day and sorts before all of them, so these lots count as
            // history and are closed first.
            p.OpenDate = "00000000";
            // The letter keeps these IDs apart from those fill() draws from the trade counter.
            p.TradeID = "H" + fixedId(++n);
            p.TradingDay = m_state.tradingDay;
            p.TradeType = '0';
            p.MarginRateByMoney = in.marginRatio;
            p.MarginRateByVolume = 0;
            p.Margin = p.OpenPrice * in.detail.VolumeMultiple * p.Volume * in.marginRatio;
            // A volume that is not a number reads as 0 and is refused here too, so no position
            // starts without lots.
            if (p.Volume <= 0) return false;
            a.positions.push_back(p);
        }
        m_state.accounts.push_back(a);
    }
    // The map points into the vector, so it is filled after the last account is added; an earlier
    // pointer could be left dangling when the vector grows.
    for (auto& a : m_state.accounts) m_accounts[a.id] = &a;
    return true;
}

// The answer is queued and leaves with the flush of the batch, so replies and pushes made while
// handling one request go out together.
void SimBroker::reply(const bson::BSONObj& params, int64_t seq, const Connection& conn, int status) {
    m_out.add(params, seq, conn, status);
    scheduleFlush();
}

// Status 1 marks the answer as an error, and to a client it ends a stream, so a subscription must
// not be answered through here.
void SimBroker::refuse(int64_t seq, const Connection& conn, int errorId, const std::string& text) {
    bson::BSONObjBuilder b;
    b.append("ErrorID", errorId);
    b.append("ErrorMsg", text);
    reply(b.obj(), seq, conn, 1);
}

// Wraps a finished document for the streams. An empty account means every logged-in session that
// has subscribed.
void SimBroker::push(const std::string& account, int type, const bson::BSONObj& body) {
    pushBuilt(account, [&](bson::BSONObjBuilder& params) {
        params.append("push_type", type);
        params.appendElements(body);
    });
}

// Calls build at most once, on the first session that should get the push, and not at all when
// nobody listens. build must therefore have no effect beyond filling the builder it is given.
template <class Build>
void SimBroker::pushBuilt(const std::string& account, const Build& build) {
    // The response {"status": 0, "params": {"push_type", ...}} built once, in place, for every stream.
    bson::BSONObj response;
    for (auto& [key, session] : m_sessions) {
        // Skips sessions of other accounts, those not logged in, and those without a subscription,
        // whose streamSeq is negative.
        if ((!account.empty() && session.account != account) || session.account.empty() || session.streamSeq < 0)
            continue;
        if (response.isEmpty()) {
            bson::BSONObjBuilder b(2048);
            b.append("status", 0);
            {
                // The inner block ends this builder, and so closes the sub-document, before obj()
                // finishes the outer one.
                bson::BSONObjBuilder params = b.subobjStart("params");
                build(params);
            }
            response = b.obj();
        }
        m_out.addResponse(response, session.streamSeq, session.conn);
        scheduleFlush();
    }
}

void SimBroker::pushRecord(const std::string& account, int type, const zaduviriv::OrderDetail& record) {
    pushListed(account, type, record);
}

void SimBroker::pushRecord(const std::string& account, int type, const zaduviriv::DealDetail& record) {
    pushListed(account, type, record);
}

// Takes a reference to the record where it is stored, not to a temporary, because its address is
// kept below beside the document. DayList does not move its items as it grows, so the address
// stays good while the record remains in the list.
template <class R>
void SimBroker::pushListed(const std::string& account, int type, const R& record) {
    // The record's document also goes to the change log at the end of the batch: built once here.
    // Every change of a day's order is pushed, so the last document pushed is the record as it is.
    bson::BSONObjBuilder b(1536);
    record.toBson(b);
    const bson::BSONObj doc = b.obj();
    pushBuilt(account, [&](bson::BSONObjBuilder& params) {
        params.append("push_type", type);
        params.appendElements(doc);
    });
    // Nothing is kept while init() is still running or when the state is not stored; the push
    // itself goes out either way.
    if (m_ready && !m_statePath.empty()) m_pushed.emplace_back(&record, doc);
}

// With an I/O service the work runs later on its thread, so the hooks do not touch the books from
// the caller's thread. Without one it runs at once, before post() returns.
void SimBroker::post(std::function<void()> work) {
    if (m_ioService)
        boost::asio::post(*m_ioService, std::move(work));
    else
        work();
}

void SimBroker::handleRequest(const bson::BSONObj& content, int64_t seq, const Connection& conn) {
    // The first request on a connection creates its session, keyed by the connection's address;
    // onConnectionError removes it again.
    Session& session = m_sessions[conn.get()];
    session.conn = conn;
    const std::string func = content["func"].str();
    try {
        // Comes before the dispatch, so that the request already sees the books of the current
        // day.
        rollIfNewDay();
        if (func == "login") return login(content, seq, session);
        if (func == "subscribe") {
            // Never answered: a reply with status 1 would end the stream at the client.
            session.streamSeq = seq;
            return;
        }
        if (func == "connect" || func == "logout") return reply(bson::BSONObj(), seq, conn);
        if (func == "disconnect" || func == "quit") {
            bson::BSONObjBuilder b;
            b.append("success", true);
            return reply(b.obj(), seq, conn);
        }
        auto handler = m_handlers.find(func);
        if (handler == m_handlers.end()) return refuse(seq, conn, kErrorUnknownFunction, "unknown function " + func);
        // The handlers look up the account by the session's name without a further test, so none
        // may run before a login.
        if (session.account.empty()) return refuse(seq, conn, kErrorNotLoggedIn, "not logged in");
        (this->*handler->second)(content, seq, session);
    } catch (const bson::BSONException& e) {
        // Thrown when a required field is absent or of the wrong type. Handlers read such fields
        // before they reply, so the request gets this refusal as its one answer.
        refuse(seq, conn, kErrorBadContent, e.what());
    }
}

void SimBroker::onConnectionError(const bson::BSONObj&, int64_t, const Connection& conn) {
    // From here on pushes pass this connection by, and a later request on it would need a new
    // login.
    m_sessions.erase(conn.get());
}

void SimBroker::onDelay() { BROKER_INFO(std::string("sim broker: the host reports a delay")); }

// Unknown user, wrong password and wrong broker ID give one and the same answer. A failed attempt
// leaves the session as it was; a good one binds it to the account and gives it a new session ID.
void SimBroker::login(const bson::BSONObj& content, int64_t seq, Session& session) {
    const std::string user = content["userName"].String();
    const std::string password = content["password"].String();
    const int brokerId = content["brokerId"].Int();
    auto found = m_accounts.find(user);
    bson::BSONObjBuilder b;
    if (found == m_accounts.end() || !checkPassword(password, found->second->userHash) ||
        std::to_string(brokerId) != found->second->brokerId) {
        // 3: the client does not log in again with the same password.
        b.append("success", false);
        b.append("ErrorID", kErrorBadLogin);
        b.append("ErrorMsg", std::string("用户名或密码错误"));
        return reply(b.obj(), seq, session.conn);
    }
    const Account& account = *found->second;
    session.account = user;
    session.sessionId = m_state.nextSessionId++;
    int maxRef = 0;
    // The highest reference among the account's orders, from whichever session, so that the client
    // can go on numbering above it. With references 3, 12 and 7 the answer is 12, with no orders
    // it is 0.
    for (const auto& o : account.orders) maxRef = std::max(maxRef, std::atoi(o.OrderRef.c_str()));
    LoginResponse r;
    r.TradingDay = m_state.tradingDay;
    r.LoginTime = now();
    r.BrokerID = account.brokerId;
    r.UserID = user;
    r.SystemName = "KrSimBroker";
    r.FrontID = m_frontId;
    r.SessionID = session.sessionId;
    r.MaxOrderRef = std::to_string(maxRef);
    b.append("success", true);
    b.append("ErrorID", 0);
    b.append("ErrorMsg", "");
    b.append("response", recordDoc(r));
    reply(b.obj(), seq, session.conn);
    changed();  // the session counter: ids stay unique across restarts
}

void SimBroker::query(const bson::BSONObj& content, int64_t seq, Session& session) {
    const std::string func = content["func"].str();
    // handleRequest has already refused sessions without an account. On an unknown name operator[]
    // would add a null pointer, which is then dereferenced.
    Account& account = *m_accounts[session.account];
    bson::BSONObjBuilder b;
    if (func == "queryExchange") {
        appendList(b, "content", m_exchanges);
    } else if (func == "queryInstrument") {
        std::vector<InstrumentDetail> list;
        for (const auto& [id, in] : m_instruments) list.push_back(in.detail);
        appendList(b, "content", list);
    } else if (func == "queryInvestor") {
        InverstorDetail d;
        d.InvestorID = account.id;
        d.BrokerID = account.brokerId;
        d.InvestorName = account.id;
        d.IsActive = 1;
        b.append("content", recordDoc(d));
    } else if (func == "queryTransferBank") {
        appendList(b, "content", m_banks);
    } else if (func == "queryAccount") {
        b.append("content", recordDoc(account.detail(m_state.tradingDay)));
    } else if (func == "queryOrder") {
        const std::string instrument = textFilter(content, "InstrumentID");
        const std::string sysId = textFilter(content, "OrderSysID");
        std::vector<OrderDetail> list;
        // Both filters have to match when both are given; an empty one lets each order pass.
        for (const auto& o : account.orders)
            if ((instrument.empty() || o.InstrumentID == instrument) && (sysId.empty() || o.OrderSysID == sysId))
                list.push_back(o);
        appendList(b, "content", list);
    } else if (func == "queryBusiness") {
        appendList(b, "content", account.trades);
    } else if (func == "queryPositionDetail") {
        std::vector<PositionDetail> list;
        // A copy on purpose: the answer shows the current trading day even for lots from earlier
        // days, while the stored record stays as it is.
        for (auto p : account.positions) {
            p.TradingDay = m_state.tradingDay;
            list.push_back(p);
        }
        appendList(b, "content", list);
    } else if (func == "queryInstrumentMarginRate") {
        const std::string id = content["InstrumentID"].String();
        MarginRateDetail m;
        m.InstrumentID = id;
        // A client that sends no hedge flag is answered for speculation.
        m.HedgeFlag = content.hasField("HedgeFlag") ? content["HedgeFlag"].Int() : kSpeculation;
        auto in = m_instruments.find(id);
        if (in != m_instruments.end()) {
            m.LongMarginRatioByMoney = m.ShortMarginRatioByMoney = in->second.marginRatio;
            m.LongMarginRatioByVolume = m.ShortMarginRatioByVolume = 0;
            m.IsRelative = 0;
            m.TradeDate = m_state.tradingDay;
        } else {
            // An unknown instrument is answered with a record whose ID is empty, not with an
            // error.
            m.InstrumentID.clear();
        }
        b.append("content", recordDoc(m));
    } else if (func == "queryInstrumentCommissionRate") {
        const std::string id = content["InstrumentID"].String();
        auto in = m_instruments.find(id);
        CommissionRateDetail r;
        // For an unknown instrument the record goes out as constructed, without an ID or rates.
        if (in != m_instruments.end()) {
            r = in->second.commission;
            r.TradeDate = m_state.tradingDay;
        }
        b.append("content", recordDoc(r));
    }
    reply(b.obj(), seq, session.conn);
}

// The instrument's own mode wins over the general one, so a change of the general mode does not
// reach instruments that have their own.
FillMode SimBroker::fillModeOf(const std::string& instrument) const {
    auto in = m_instruments.find(instrument);
    return (in != m_instruments.end() && in->second.hasFillMode) ? in->second.fillMode : m_fillMode;
}

// Lists the lots an order may close, in the order they are to be used up; checkOrder() sums them
// and fill() takes from them. The pointers lead into account.positions and are good just until
// positions are added or erased. A general close gets history before today: with 2 old lots and 3
// of today, closing 4 takes both old ones and 2 of today's.
std::vector<PositionDetail*> SimBroker::closable(Account& account, const OrderDetail& order) {
    const int offset = order.CombOffsetFlag.empty() ? kOpen : order.CombOffsetFlag[0];
    // A buy closes shorts and a sell closes longs, so the wanted position has the opposite
    // direction.
    const int held = order.Direction == kBuy ? kSell : kBuy;
    std::vector<PositionDetail*> today, history;
    for (auto& p : account.positions) {
        if (p.InstrumentID != order.InstrumentID || p.Direction != held || p.Volume <= 0) continue;
        (p.OpenDate == m_state.tradingDay ? today : history).push_back(&p);
    }
    // Oldest day first, and within one day by trade ID compared as text.
    auto byAge = [](const PositionDetail* a, const PositionDetail* b) {
        return a->OpenDate != b->OpenDate ? a->OpenDate < b->OpenDate : a->TradeID < b->TradeID;
    };
    std::sort(today.begin(), today.end(), byAge);
    std::sort(history.begin(), history.end(), byAge);
    if (offset == kCloseToday) return today;
    if (offset == kCloseHistory) return history;
    history.insert(history.end(), today.begin(), today.end());
    return history;
}

// Returns an empty text when the order may go in, else the message for the client. It changes
// nothing in the books, and has to run before the order joins account.orders or its own volume
// could count against it.
std::string SimBroker::checkOrder(Account& account, const OrderDetail& order) {
    auto found = m_instruments.find(order.InstrumentID);
    if (found == m_instruments.end()) return "合约不存在";
    const InstrumentDetail& in = found->second.detail;
    const int volume = order.VolumeTotalOriginal;
    if (volume < in.MinLimitOrderVolume || volume > in.MaxLimitOrderVolume) return "报单数量不合法";
    const double price = order.LimitPrice;
    // Not-a-number and infinity are turned away first, since the comparisons and the tick test
    // below would not sort them out reliably.
    if (!std::isfinite(price) || price <= 0) return "报单价格不合法";
    // With tick 0.2 a price of 3500.4 is 17502 ticks and passes, while 3500.5 is 17502.5 and is
    // refused. The small tolerance takes up the rounding of the division.
    const double ticks = price / in.PriceTick;
    if (std::fabs(ticks - std::round(ticks)) > 1e-6) return "报单价格不是最小变动价位的整数倍";
    if (order.Direction != kBuy && order.Direction != kSell) return "买卖方向不合法";
    const std::string& offset = order.CombOffsetFlag;
    if (offset.size() != 1 || (offset[0] != '0' && offset[0] != '1' && offset[0] != '3' && offset[0] != '4'))
        return "开平标志不合法";
    if (order.CombHedgeFlag.size() != 1 || order.CombHedgeFlag[0] < '1' || order.CombHedgeFlag[0] > '3')
        return "投机套保标志不合法";
    if (offset[0] == kOpen) {
        const double amount = price * in.VolumeMultiple * volume;
        const auto& r = found->second.commission;
        // Margin plus opening fees. At price 3500, multiplier 10 and 2 lots the amount is 70000;
        // with ratio 0.1 and a fee of 3 per lot the order needs 7006.
        const double need = amount * found->second.marginRatio + amount * r.OpenRatioByMoney + volume * r.OpenRatioByVolume;
        if (need > account.available() + 1e-6) return "资金不足";
    } else {
        // Lots still free to close. With 5 lots held and a resting close for 3 of them, 2 are
        // left, so a further close of 3 is refused.
        int left = 0;
        for (const auto* p : closable(account, order)) left += p->Volume;
        // Resting closes of the same side hold their volume too.
        for (size_t i : account.working) {
            // Just what is still open on the resting order counts; its traded part has already
            // left the positions.
            const OrderDetail& o = account.orders[i];
            if (o.InstrumentID == order.InstrumentID && o.Direction == order.Direction && isClose(o.CombOffsetFlag[0]))
                left -= o.VolumeTotal;
        }
        if (volume > left) return "平仓量超过持仓量";
    }
    return std::string();
}

// Tells the account's streams that an order (type 4) or a cancel (type 5) failed. The identifiers
// go along so that the client can match the error to its request; an order refused on entry has no
// OrderSysID yet, since numbers are drawn after the checks.
void SimBroker::pushOrderError(const std::string& account, int type, int errorId, const std::string& text,
                               const OrderDetail& order) {
    bson::BSONObjBuilder b;
    b.append("ErrorID", errorId);
    b.append("ErrorMsg", text);
    b.append("FrontID", order.FrontID);
    b.append("SessionID", order.SessionID);
    b.append("OrderRef", order.OrderRef);
    b.append("RequestID", order.RequestID);
    OrderTag tag;
    tag.frontId = order.FrontID;
    tag.sessionId = order.SessionID;
    tag.orderRef = std::atoi(order.OrderRef.c_str());
    tag.requestId = order.RequestID;
    tag.orderSysId = order.OrderSysID;
    tag.toBson(b);
    push(account, type, b.obj());
}

// Reads all fields before it replies, so malformed content leads to one refusal and no order. The
// reply just confirms receipt with the request ID; whether the order was accepted comes as a push.
void SimBroker::order(const bson::BSONObj& content, int64_t seq, Session& session) {
    if (m_orderTimes >= 0) {
        // One unbuffered write per order: the line is in the file as soon as the order is.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
        // Two numbers take at most 20 and 11 characters, so with blank, line end and terminator 64
        // is ample.
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lld %d\n", static_cast<long long>(ns),
                                    content["OrderRef"].numberInt());
        if (::write(m_orderTimes, line, static_cast<size_t>(n)) != n) BROKER_ERROR("sim broker: order_times write failed");
    }
    Account& account = *m_accounts[session.account];
    OrderDetail o;
    o.InstrumentID = content["InstrumentID"].String();
    const int offset = content["OffsetFlag"].Int();
    const int hedge = content["HedgeFlag"].Int();
    o.Direction = content["Direction"].Int();
    o.LimitPrice = content["Price"].Double();
    // Kept as a double until placeOrder() has tested it, so a fraction is refused and not cut off.
    const double volume = content["Volume"].Double();
    o.OrderPriceType = content["OrderPriceType"].Int();
    o.OrderRef = std::to_string(content["OrderRef"].Int());
    o.CombOffsetFlag = std::string(1, static_cast<char>(offset));
    o.CombHedgeFlag = std::string(1, static_cast<char>(hedge));
    o.FrontID = m_frontId;
    o.SessionID = session.sessionId;
    o.RequestID = session.nextRequestId++;
    o.UserProductInfo = m_sourceTag;

    bson::BSONObjBuilder r;
    r.append("RequestID", o.RequestID);
    // Queued before placeOrder() makes any push, so the client learns the request ID ahead of the
    // news about the order.
    reply(r.obj(), seq, session.conn);
    placeOrder(account, o, volume);
}

// Completes, checks, numbers, stores and fills an order, for client requests and for
// hookForeignOrder() alike. A refused order ends as an error push: it is not stored and uses up no
// order number. The fill happens at once or not at all; a resting order stays open until it is
// canceled.
void SimBroker::placeOrder(Account& account, OrderDetail& o, double volume) {
    o.BrokerID = account.brokerId;
    o.AccountID = account.id;
    o.TradingDay = m_state.tradingDay;
    o.InsertDate = m_state.tradingDay;
    o.InsertTime = now();
    o.TimeCondition = '3';
    o.VolumeCondition = '1';
    o.MinVolume = 1;
    o.ForceCloseReason = '0';
    auto in = m_instruments.find(o.InstrumentID);
    if (in != m_instruments.end()) o.ExchangeID = in->second.detail.ExchangeID;
    o.ExchangeInstID = o.InstrumentID;

    std::string error;
    // Written as a negation so that not-a-number fails as well. The upper limit also keeps the
    // conversion to int below within range; 2.5 fails because its floor is 2.
    if (!(volume >= 1 && volume <= 1e6 && volume == std::floor(volume))) error = "报单数量不合法";
    o.VolumeTotalOriginal = error.empty() ? static_cast<int>(volume) : 0;
    if (error.empty()) error = checkOrder(account, o);
    // The mode is looked at after the checks, so under Reject a faulty order still gets its own
    // specific message.
    const FillMode mode = fillModeOf(o.InstrumentID);
    if (error.empty() && mode == FillMode::Reject) error = "报单被拒绝";
    if (!error.empty()) return pushOrderError(account.id, 4, kErrorOrder, error, o);

    o.OrderSysID = fixedId(m_state.nextOrderSysId++);
    o.OrderStatus = kNoTradeQueueing;
    o.OrderSubmitStatus = '3';
    o.VolumeTraded = 0;
    o.VolumeTotal = o.VolumeTotalOriginal;
    o.StatusMsg = "未成交";
    // The order is moved into the list, so from here on kept is the one to use. Its address holds
    // when the list grows, which the change log entries made by pushRecord() depend on.
    account.orders.push_back(std::move(o));
    OrderDetail& kept = account.orders.back();
    // The untraded state is pushed first, so the client sees the order queued before any trade on
    // it.
    pushRecord(account.id, 1, kept);
    if (mode == FillMode::Limit) {
        fill(account, kept, kept.VolumeTotal);
    } else if (mode == FillMode::Partial) {
        // Two trades where possible: 5 lots fill as 2 and then 3. One lot has half 0, raised to 1,
        // and nothing is left for a second trade.
        const int half = std::max(1, kept.VolumeTotal / 2);
        fill(account, kept, half);
        if (kept.VolumeTotal > 0) fill(account, kept, kept.VolumeTotal);
    }
    // Joined to the list after the fills, so that an order filled at once does not enter it.
    if (Account::isWorking(kept)) account.working.push_back(account.orders.size() - 1);
    changed(account);
}

// Trades volume lots at the order's limit price and books the result. The caller makes sure that
// the volume does not exceed what is open, and that checkOrder() has accepted the order: the
// instrument is then known and a close finds enough lots. volume is passed by value, since the
// order's own remaining volume shrinks below.
void SimBroker::fill(Account& account, OrderDetail& order, int volume) {
    const Instrument& in = m_instruments[order.InstrumentID];
    const int multiplier = in.detail.VolumeMultiple;
    const double price = order.LimitPrice;
    const int offset = order.CombOffsetFlag[0];
    DealDetail d;
    d.BrokerID = order.BrokerID;
    d.InstrumentID = order.InstrumentID;
    d.OrderRef = order.OrderRef;
    d.AccountID = account.id;
    d.ExchangeID = order.ExchangeID;
    d.TradeID = fixedId(m_state.nextTradeId++);
    d.Direction = order.Direction;
    d.OrderSysID = order.OrderSysID;
    d.TradingRole = '1';
    d.OffsetFlag = offset;
    d.HedgeFlag = order.CombHedgeFlag[0];
    d.Price = price;
    d.Volume = volume;
    d.TradeDate = m_state.tradingDay;
    d.TradeTime = now();
    d.TradeType = '0';
    d.PriceSource = '0';
    d.TradingDay = m_state.tradingDay;
    d.SettlementID = 1;
    d.TradeSource = '0';

    const auto& r = in.commission;
    const double amount = price * multiplier * volume;
    if (offset == kOpen) {
        // The fee is a share of the amount plus a fixed sum per lot; either rate may be 0.
        account.commission += amount * r.OpenRatioByMoney + volume * r.OpenRatioByVolume;
        PositionDetail p = freshPosition();
        p.InstrumentID = order.InstrumentID;
        p.BrokerID = account.brokerId;
        p.ExchangeID = order.ExchangeID;
        p.HedgeFlag = d.HedgeFlag;
        p.Direction = order.Direction;
        p.OpenDate = m_state.tradingDay;
        p.TradeID = d.TradeID;
        p.Volume = volume;
        p.OpenPrice = price;
        p.TradingDay = m_state.tradingDay;
        p.TradeType = '0';
        p.MarginRateByMoney = in.marginRatio;
        p.MarginRateByVolume = 0;
        p.Margin = amount * in.marginRatio;
        account.positions.push_back(p);
    } else {
        // Lots are cut down and removed in place here, not just appended as on opening, and the
        // flag records that.
        account.positionsRewritten = true;
        int left = volume;
        for (PositionDetail* p : closable(account, order)) {
            if (left == 0) break;
            // Each lot gives what it has until the volume is used up: closing 4 against lots of 3
            // and 2 takes 3 and then 1.
            const int take = std::min(left, p->Volume);
            const bool today = p->OpenDate == m_state.tradingDay;
            const double takeAmount = price * multiplier * take;
            // The fee depends on the day each lot was opened, not on the order's offset flag, so
            // one close may pay both rates.
            account.commission += today ? takeAmount * r.CloseTodayRatioByMoney + take * r.CloseTodayRatioByVolume
                                        : takeAmount * r.CloseRatioByMoney + take * r.CloseRatioByVolume;
            const double sign = p->Direction == kBuy ? 1 : -1;
            // A long opened at 3500 and closed at 3520 with multiplier 10 and 2 lots earns 20 * 10
            // * 2 = 400; a short with the same prices loses 400.
            const double profit = sign * (price - p->OpenPrice) * multiplier * take;
            account.closeProfit += profit;
            p->CloseProfitByTrade += profit;
            p->CloseVolume += take;
            p->CloseAmount += takeAmount;
            // Has to come before the volume is reduced, as it needs the old one: 6000 on 3 lots
            // becomes 6000 * 2 / 3 = 4000 after closing one.
            p->Margin = p->Margin * (p->Volume - take) / p->Volume;
            p->Volume -= take;
            left -= take;
        }
        // Done after the loop, because erasing moves positions and the pointers from closable()
        // would lead to the wrong ones.
        account.positions.erase(std::remove_if(account.positions.begin(), account.positions.end(),
                                               [](const PositionDetail& p) { return p.Volume <= 0; }),
                                account.positions.end());
        // margin() sees a change just through the number of positions; a lot that was merely
        // reduced would leave its old sum standing.
        account.positionsChanged();
    }
    order.VolumeTraded += volume;
    order.VolumeTotal -= volume;
    order.OrderStatus = order.VolumeTotal == 0 ? kAllTraded : kPartTraded;
    order.StatusMsg = order.VolumeTotal == 0 ? "全部成交" : "部分成交";
    order.UpdateTime = d.TradeTime;
    // Stored before it is pushed, because pushRecord() keeps the record's address and d ends with
    // this call.
    account.trades.push_back(std::move(d));
    pushRecord(account.id, 1, order);
    pushRecord(account.id, 2, account.trades.back());
}

// Finds the order by OrderSysID when one is given, else by front, session and reference together.
// The reply says success either way, as it just confirms receipt; an order that is unknown or no
// longer open is reported by an error push.
void SimBroker::cancel(const bson::BSONObj& content, int64_t seq, Session& session) {
    Account& account = *m_accounts[session.account];
    const std::string sysId = content["OrderSysID"].str();
    OrderDetail* target = nullptr;
    size_t index = 0;
    for (size_t i = 0; i < account.orders.size(); ++i) {
        const OrderDetail& o = account.orders[i];
        const bool match = !sysId.empty() ? o.OrderSysID == sysId
                                          : (o.FrontID == content["FrontID"].numberInt() &&
                                             o.SessionID == content["SessionID"].numberInt() &&
                                             o.OrderRef == std::to_string(content["OrderRef"].numberInt()));
        if (match) {
            target = &account.orders[i];
            index = i;
        }
    }
    bson::BSONObjBuilder r;
    r.append("success", true);
    reply(r.obj(), seq, session.conn);
    if (!target || !Account::isWorking(*target)) {
        // Stands in for an order that was not found, carrying the identifiers from the request so
        // that the client can tell which cancel failed.
        OrderDetail unknown;
        if (!target) {
            unknown.FrontID = content["FrontID"].numberInt();
            unknown.SessionID = content["SessionID"].numberInt();
            unknown.OrderRef = std::to_string(content["OrderRef"].numberInt());
            unknown.RequestID = content["RequestID"].numberInt();
            unknown.OrderSysID = sysId;
        }
        return pushOrderError(account.id, 5, kErrorCancel, target ? "报单已完成，不能撤单" : "报单不存在",
                              target ? *target : unknown);
    }
    // The list holds indices into orders, so the entry is removed by value. After that the
    // remaining volume no longer counts against further closes in checkOrder().
    account.working.erase(std::remove(account.working.begin(), account.working.end(), index), account.working.end());
    target->OrderStatus = kCanceled;
    target->CancelTime = now();
    target->UpdateTime = target->CancelTime;
    target->StatusMsg = "已撤单";
    pushRecord(account.id, 1, *target);
    changedOrder(account, index);
}

void SimBroker::hookForeignOrder(const std::string& account, const std::string& instrument, int direction,
                                 int offset, double price, int volume, const std::string& tag) {
    // Captures copies, since the work may run after the caller's arguments are gone. The other
    // hooks do the same.
    post([=] {
        auto found = m_accounts.find(account);
        if (found == m_accounts.end()) return;
        OrderDetail o;
        o.InstrumentID = instrument;
        o.Direction = direction;
        o.LimitPrice = price;
        o.OrderPriceType = '2';
        o.CombOffsetFlag = std::string(1, static_cast<char>(offset));
        o.CombHedgeFlag = std::string(1, static_cast<char>(kSpeculation));
        // Another terminal: a front, session and request of its own.
        o.FrontID = m_frontId + 1;
        // Drawn from the counter that logins use, so the order cannot be taken for one of a
        // client's session, even though its reference is the same each time.
        o.SessionID = m_state.nextSessionId++;
        o.RequestID = 1;
        o.OrderRef = "1";
        o.UserProductInfo = tag;
        placeOrder(*found->second, o, volume);
    });
}

void SimBroker::hookInstrumentStatus(const std::string& instrument, int status) {
    post([=] {
        auto found = m_instruments.find(instrument);
        InstrumentStatusDetail d;
        d.InstrumentID = instrument;
        d.ExchangeInstID = instrument;
        // An unknown instrument is still announced, with an empty exchange.
        d.ExchangeID = found != m_instruments.end() ? found->second.detail.ExchangeID : std::string();
        d.SettlementGroupID = "00000001";
        d.InstrumentStatus = status;
        d.TradingSegmentSN = 1;
        d.EnterTime = now();
        d.EnterReason = '1';
        // An empty account sends this to the streams of all accounts.
        push(std::string(), 3, recordDoc(d));
    });
}

// Sends a login error as a push to the account's streams. No session is changed by it, and an
// unknown account is passed over.
void SimBroker::hookLoginError(const std::string& account, int errorId, const std::string& text) {
    post([=] {
        auto found = m_accounts.find(account);
        if (found == m_accounts.end()) return;
        LoginResponse r;
        r.TradingDay = m_state.tradingDay;
        r.BrokerID = found->second->brokerId;
        r.UserID = account;
        r.FrontID = m_frontId;
        bson::BSONObjBuilder b;
        b.append("ErrorMsg", text);
        b.append("response", recordDoc(r));
        b.append("ErrorID", errorId);
        push(account, 7, b.obj());
    });
}

// Sends a notice to one account's streams; it is not stored in the account.
void SimBroker::hookNotice(const std::string& account, const std::string& text) {
    post([=] {
        auto found = m_accounts.find(account);
        if (found == m_accounts.end()) return;
        TradingNoticeDetail d;
        d.BrokerID = found->second->brokerId;
        d.InvestorID = account;
        d.SendTime = now();
        d.FieldContent = text;
        d.SequenceSeries = 1;
        d.SequenceNo = 1;
        push(account, 9, recordDoc(d));
    });
}

// Counts for orders placed from now on; orders already resting are not filled by a change of mode.
// Without an instrument the general mode is set, otherwise the instrument gets its own, which then
// hides the general one.
void SimBroker::hookFillMode(FillMode mode, const std::string& instrument) {
    post([=] {
        if (instrument.empty()) {
            m_fillMode = mode;
            return;
        }
        auto found = m_instruments.find(instrument);
        if (found == m_instruments.end()) return;
        found->second.fillMode = mode;
        found->second.hasFillMode = true;
    });
}

}  // namespace simbroker
