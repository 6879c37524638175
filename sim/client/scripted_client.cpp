// scripted_client <scenario file>: a trading client that walks the running system through one
// table of steps (log in, quotes, configuration, account login, an order, history, hostile
// requests, log out and in again, and, when the scenario names the broker host's pid, a killed
// broker host). Each step prints "step N <what> ... ok" or "... FAILED: <why>"; the exit status
// is 0 only when every step passed. Every wait is for a named reply or push, with a limit.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "ClientSession.h"
#include "Scenario.h"
#include "net/Packet.h"
#include "records/ClientProtocol.h"
#include "records/TaskRecords.h"
#include "utils/StringUtils.h"

namespace {

using namespace scripted;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClientId = 3;
// One name for the configured group and for the project the order is placed in; stepConfigure also
// looks for it in the configuration it reads back.
const char* const kProject = "scripted";
// A text with quotes and backslashes: the uploaded configuration must come back byte for byte.
const char* const kUploadedConfig = R"({"note": "say \"hi\"", "path": "C:\\kr\\config\\", "tab": "a\tb"})";

// The limit of one step, shared by its waits.
class Deadline {
public:
    // The time runs from construction, so main builds a new one as it starts each step.
    explicit Deadline(Millis limit) : m_end(Clock::now() + limit) {}
    Millis left() const {
        // The cast drops fractions of a millisecond, so 0.6 ms left counts as none. Past the end
        // the result is 0 and not negative; a wait given 0 still looks once at what has already
        // arrived.
        const auto rest = std::chrono::duration_cast<Millis>(m_end - Clock::now());
        return rest.count() > 0 ? rest : Millis(0);
    }
    // At most `most` of what is left: for waits that expect nothing to come.
    Millis atMost(Millis most) const { return std::min(most, left()); }

private:
    Clock::time_point m_end;
};

// What the steps hand on to each other. client is null until stepLogin creates it, and stepRelogin
// replaces it; since marks and stream numbers belong to one session, quotes and loginMark have to
// be set again then.
struct Run {
    Scenario s;
    std::unique_ptr<ClientSession> client;
    int64_t quotes = 0;  // the stream of step 2
    int sessionId = 0;   // of the account's latest login
    size_t loginMark = 0;  // pushes from the account's latest login on
};

using StepFn = std::function<std::string(Run&, const Deadline&)>;

// One row of kSteps. run returns an empty text on success and otherwise the reason, which main
// prints; the flag at the end has a default so that a row leaves it out unless it needs the pid.
struct Step {
    int number;
    const char* what;
    Millis limit;
    StepFn run;
    bool needsBrokerPid = false;
};

// ---- documents ---------------------------------------------------------------------------------

bson::BSONObj accountParam(const zaduviriv::CAccountInfo& account) {
    bson::BSONObjBuilder b;
    utils::writeField(b, "account", account, utils::Secrets::Keep);
    return b.obj();
}

// Peels off one key and value per call and lets the call for the rest build the document first,
// down to the plain overload that writes the account. With "startTime" and "endTime" the fields
// come out as account, endTime, startTime. A key without a value does not compile.
template <class... More>
bson::BSONObj accountParam(const zaduviriv::CAccountInfo& account, const char* key, const std::string& value,
                           More... more) {
    bson::BSONObjBuilder b;
    b.appendElements(accountParam(account, more...));
    b.append(key, value);
    return b.obj();
}

// The password is a parameter of its own because stepLogin also sends a wrong one.
bson::BSONObj proxyLogin(const Scenario& s, const std::string& password) {
    bson::BSONObjBuilder b;
    b.append("user", s.user).append("password", password).append("client_id", kClientId).append("cmd", 0);
    return b.obj();
}

// One open-long order of one lot at the last price, filled at once by the simulated broker (it
// fills at the limit). No price band: the quote it is priced from can be seconds old when the task
// runs (a service that restarted meanwhile), and a band of 0 would wait for the walk to come back.
bson::BSONObj oneLotOrder(const Scenario& s, double lastPrice) {
    return s.oneLotGroup(kProject, s.market, s.product, s.instrument, lastPrice, utils::kUnsetDouble, 5,
                         "scripted_client");
}

// ---- reading replies ---------------------------------------------------------------------------

std::string text(const bson::BSONObj& doc, const char* key) { return doc[key].str(); }

bool anyOf(const std::vector<bson::BSONObj>& docs, const std::function<bool(const bson::BSONObj&)>& match) {
    for (const auto& d : docs)
        if (match(d)) return true;
    return false;
}

// The first key, anywhere in the document, that holds a password other than the empty text.
std::string passwordShown(const bson::BSONObj& doc) {
    for (const auto& e : doc) {
        const std::string key = e.fieldName();
        // Arrays are walked like documents, with the index as the key, so a find can read
        // "accounts.0.m_strPassword".
        if (e.isABSONObj()) {
            const std::string inner = passwordShown(e.Obj());
            if (!inner.empty()) return key + "." + inner;
        } else if ((key.find("assword") != std::string::npos || key.find("ass") == key.size() - 3) &&
                   e.type() == bson::String && !e.str().empty()) {
            return key;
        }
    }
    return std::string();
}

bool sameAccount(const bson::BSONObj& doc, const zaduviriv::CAccountInfo& account) {
    return doc["m_strAccountID"].str() == account.m_strAccountID;
}

// Why a reply is not a success (empty when it is): no answer, an error reply, or "success" false.
std::string notSuccess(const char* function, const Reply& r, bool needSuccessFlag = true) {
    // Checked first, because the status and params of an unanswered Reply are only defaults:
    // status 0 would pass for success.
    if (!r.answered) return std::string("no answer to \"") + function + "\"";
    if (r.status != 0) return std::string("\"") + function + "\" answered an error: " + show(r.params);
    // Callers pass false for needSuccessFlag when they judge the reply by other fields, as in the
    // proxy login, whose outcome is in "result".
    if (needSuccessFlag && !r.params["success"].boolean())
        return std::string("\"") + function + "\" did not succeed: " + show(r.params);
    return std::string();
}

// ---- steps -------------------------------------------------------------------------------------

std::string loginUser(Run& run, ClientSession& client, const Deadline& d) {
    // Connects, logs in and starts the keep-alive, in that order; stepLogin and stepRelogin both
    // go through here, so a fresh connection is checked the same way each time.
    if (auto why = client.connect(); !why.empty()) return why;
    const Reply r = client.call("proxy", "login", proxyLogin(run.s, run.s.password), d.left());
    if (auto why = notSuccess("login", r, false); !why.empty()) return why;
    // numberInt gives 0 for a missing field too, so isNumber has to tell a real 0 from no result
    // at all.
    if (r.params["result"].numberInt() != 0 || !r.params["result"].isNumber())
        return "the login was refused: " + show(r.params);
    const std::string auth = text(r.params, "user_auth");
    if (auth.size() != 40 || auth.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "no 40-character user_auth in the login reply";
    // Starts only after the login was accepted: stepLogin expects a connection without one to get
    // no reply to this very call.
    client.startKeepAlive(2s);
    return std::string();
}

std::string stepLogin(Run& run, const Deadline& d) {
    // A wrong password is refused, and the connection gets nothing of the trade entry point.
    ClientSession refused(run.s.service, kClientId, run.s.user);
    if (auto why = refused.connect(); !why.empty()) return why;
    // The suffix makes the text differ from the real password whatever the scenario holds.
    const Reply bad = refused.call("proxy", "login", proxyLogin(run.s, run.s.password + "-wrong"), d.left());
    if (!bad.answered) return "no answer to a login with a wrong password";
    if (bad.status == 0 && bad.params["result"].isNumber() && bad.params["result"].numberInt() == 0)
        return "a wrong password was accepted";
    if (bad.params.hasField("user_auth")) return "a refused login carried user_auth";
    // Silence is the expected outcome, so a passing run waits out the full 2 seconds, if the step
    // has that much left. An error reply would count as served too, since call marks any reply as
    // answered.
    if (refused.call("future_trade", "qxKeepAlive", bson::BSONObj(), d.atMost(2s)).answered)
        return "a connection whose login was refused was served";
    refused.close();

    // Stored before the login is tried: if that fails, client is set all the same, and main still
    // runs the later steps on it.
    run.client = std::make_unique<ClientSession>(run.s.service, kClientId, run.s.user);
    return loginUser(run, *run.client, d);
}

// Only sends the request and does not wait for a quote; stepConfigure does, once the trade
// configuration has been sent. stepRelogin calls this again to open the stream on its new session.
std::string stepSubscribe(Run& run, const Deadline&) {
    bson::BSONObjBuilder b;
    b.append("platform_id", run.s.account.m_nPlatformID).append("market", run.s.market).append("stock", run.s.instrument);
    run.quotes = run.client->openStream("future_quote", "subscribeByCount", b.obj());
    return std::string();
}

std::string stepConfigure(Run& run, const Deadline& d) {
    using namespace zaduviriv;
    ClientSession& c = *run.client;
    const CFtTradeConfig sent = run.s.tradeConfig(kProject);
    bson::BSONObjBuilder b;
    zaduviriv::writeTradeConfig(b, sent);
    if (auto why = notSuccess("updateFutureTradeConfig", c.call("future_trade", "updateFutureTradeConfig", b.obj(), d.left()));
        !why.empty())
        return why;

    const Reply q = c.call("future_trade", "queryFutureTradeConfig", bson::BSONObj(), d.left());
    if (auto why = notSuccess("queryFutureTradeConfig", q, false); !why.empty()) return why;
    // Looks at the raw reply and not at the parsed configuration, so a password under a key that
    // fromBson does not read is found as well.
    if (auto key = passwordShown(q.params); !key.empty()) return "queryFutureTradeConfig shows a password in " + key;
    CFtTradeConfig back;
    back.fromBson(q.params);
    // The reply has just passed the password check, so the sent copy must lose its own passwords
    // before the two can be equal.
    CFtTradeConfig expected = sent;
    for (auto& a : expected.accounts) a.m_strPassword.clear();
    for (auto& g : expected.groups)
        for (auto& a : g.m_accounts) a.m_strPassword.clear();
    // Accounts and brokers are compared whole, the groups by their number and name only.
    if (back.accounts != expected.accounts || back.groups.size() != 1 || back.groups[0].m_strName != kProject ||
        back.brokers != expected.brokers)
        return "queryFutureTradeConfig returned another configuration: " + show(q.params);

    // The configuration named the market-data account: the quote subscription of step 2 flows.
    const auto quote = c.waitStream(run.quotes, d.left());
    if (!quote) return "no quote arrived on the subscription of step 2";
    // openStream stores error replies in the stream as well, with status 1, so an arrived response
    // need not be a quote.
    if (quote->status != 0) return "the quote subscription was answered with an error: " + show(quote->params);

    bson::BSONObjBuilder upload;
    upload.append("config", kUploadedConfig);
    if (auto why = notSuccess("uploadFutureConfig", c.call("future_trade", "uploadFutureConfig", upload.obj(), d.left()));
        !why.empty())
        return why;
    const Reply text = c.call("future_trade", "queryFutureConfig", bson::BSONObj(), d.left());
    if (auto why = notSuccess("queryFutureConfig", text, false); !why.empty()) return why;
    if (text.params["config"].str() != kUploadedConfig)
        return "queryFutureConfig returned another text: " + text.params["config"].str();

    return std::string();
}

std::string stepAccountLogin(Run& run, const Deadline& d) {
    ClientSession& c = *run.client;
    // Taken before the login is sent, because pushes can overtake its reply. It is kept in run for
    // placeOrder, which looks for commission pushes from this point on.
    const size_t mark = run.loginMark = c.pushMark();
    const Reply r = c.call("future_trade", "login", accountParam(run.s.account), d.left());
    if (auto why = notSuccess("login", r, false); !why.empty()) return why;
    // A first login is answered as accepted and still initialising (nStatus 2); the pushes below
    // tell when it is done. A login of a ready client answers success at once.
    if (!r.params["success"].boolean() && r.params["nStatus"].numberInt() != 2)
        return "the account's login failed: " + show(r.params);
    const bson::BSONObj response = r.params["response"].isABSONObj() ? r.params["response"].Obj() : bson::BSONObj();
    run.sessionId = response["SessionID"].numberInt();
    const auto ofAccount = [&](const bson::BSONObj& p) {
        return p["accountInfo"].isABSONObj() && sameAccount(p["accountInfo"].Obj(), run.s.account);
    };
    // Both waits start at the same mark, so the two pushes may come in either order.
    if (!c.waitPush({"pushLoginStatus"}, mark, d.left(),
                    [&](const bson::BSONObj& p) { return ofAccount(p) && p["status"].numberInt() == 0; }))
        return "no \"pushLoginStatus\" with status 0";
    if (!c.waitPush({"pushInitComplete"}, mark, d.left(), ofAccount)) return "no \"pushInitComplete\"";
    std::printf("(session %d, trading day %s) ", run.sessionId, text(response, "TradingDay").c_str());
    return std::string();
}

// Places the one-lot order and waits for its group to finish; the deal comes back in `deal`.
std::string placeOrder(Run& run, const Deadline& d, size_t mark, bson::BSONObj& deal) {
    ClientSession& c = *run.client;
    // The quotes of step 2's subscription (on the first connection; a later one subscribes again).
    if (!c.waitStream(run.quotes, d.left())) return "no quote of " + run.s.instrument + " to price the order at";
    // waitStream has shown the stream to hold a response, and responses are never removed, so
    // there is a latest one. It is used for the price because waitStream returns the oldest.
    const auto quote = c.latestOfStream(run.quotes);
    const double last = quote->params["C"].isABSONObj() ? quote->params["C"].Obj()["LastPrice"].numberDouble() : 0;
    // The account's checks need the instrument's commission, which the service asks the broker for
    // after the login, one rate at a time: known already, or pushed when it comes.
    const Reply rates = c.call("future_trade", "queryInstrumentCommissionRate", accountParam(run.s.account), d.left());
    if (auto why = notSuccess("queryInstrumentCommissionRate", rates, false); !why.empty()) return why;
    const auto ofInstrument = [&](const bson::BSONObj& rate) {
        return rate["InstrumentID"].str() == run.s.instrument && rate["OpenRatioByMoney"].isNumber() &&
               rate["OpenRatioByMoney"].numberDouble() < 1e300;  // the largest double means not set
    };
    // Asks what is known first and waits only if the rate is absent. The wait starts at the
    // account's login and not now, so a push that came before or during the query is found.
    if (!anyOf(items(rates.params, "content"), ofInstrument) &&
        !c.waitPush({"pushInstumentCommissionRate"}, run.loginMark, d.left(),
                    [&](const bson::BSONObj& p) { return p["instrument"].str() == run.s.instrument; }))
        return "no commission rate of " + run.s.instrument;
    const Reply r = c.call("future_trade", "createTaskGroup", oneLotOrder(run.s, last), d.left());
    if (auto why = notSuccess("createTaskGroup", r); !why.empty()) {
        // A refusal reaches the user as a server message: it says why.
        if (const auto msg = c.waitPush({"serviceMsg"}, mark, d.atMost(1s))) why += "; server message: " + show(*msg);
        // Only adds the available funds and the price to the reason; this reply is not judged, and
        // a missing one shows as 0.
        const Reply funds = c.call("future_trade", "queryAccount", accountParam(run.s.account), d.atMost(2s));
        const bson::BSONObj a = funds.params["content"].isABSONObj() ? funds.params["content"].Obj() : bson::BSONObj();
        why += "; available " + std::to_string(a["m_dAvailable"].numberDouble()) + ", price " + std::to_string(last);
        return why;
    }
    const int groupId = r.params["groupId"].numberInt();
    // Without isNumber a reply that lacks the field would pass as group 0.
    if (!r.params["groupId"].isNumber() || groupId == -1) return "createTaskGroup gave no group id: " + show(r.params);
    // The mark is older than the createTaskGroup call, so a group that finished before its reply
    // was read is found too. Pushes of the group in earlier states are passed over.
    const auto finished = c.waitPush({"pushTaskGroup"}, mark, d.left(), [&](const bson::BSONObj& p) {
        const bson::BSONObj g = p["taskGroup"].isABSONObj() ? p["taskGroup"].Obj() : bson::BSONObj();
        return g["m_nGroupId"].numberInt() == groupId && g["m_eStatus"].numberInt() == zaduviriv::TASK_FINISHED;
    });
    if (!finished) return "task group " + std::to_string(groupId) + " did not reach status 6";
    const auto pushed = c.waitPush({"pushDeal"}, mark, d.left(), [&](const bson::BSONObj& p) {
        return p["deal"].isABSONObj() && p["deal"].Obj()["m_strInstrumentID"].str() == run.s.instrument;
    });
    if (!pushed) return "no \"pushDeal\" of " + run.s.instrument;
    deal = pushed->getField("deal").Obj();
    return std::string();
}

std::string stepOrder(Run& run, const Deadline& d) {
    ClientSession& c = *run.client;
    // One mark, passed on to placeOrder too, serves the waits for the order's pushes, so it does
    // not matter in which order the service sends them.
    const size_t mark = c.pushMark();
    bson::BSONObj deal;
    if (auto why = placeOrder(run, d, mark, deal); !why.empty()) return why;
    const std::string orderSysId = text(deal, "m_strOrderSysID"), tradeId = text(deal, "m_strTradeID");
    const auto sameOrder = [&](const bson::BSONObj& o) { return o["m_strOrderSysID"].str() == orderSysId; };
    if (!c.waitPush({"pushOrder"}, mark, d.left(),
                    [&](const bson::BSONObj& p) { return p["order"].isABSONObj() && sameOrder(p["order"].Obj()); }))
        return "no \"pushOrder\" of order " + orderSysId;
    if (!c.waitPush({"pushPosition", "pushPositions"}, mark, d.left())) return "no position push";
    if (!c.waitPush({"pushAccountInfo"}, mark, d.left())) return "no \"pushAccountInfo\"";

    // Fills out before the reply is judged, so rows never holds those of the query before.
    const auto query = [&](const char* function, std::vector<bson::BSONObj>& out) {
        const Reply r = c.call("future_trade", function, accountParam(run.s.account), d.left());
        out = items(r.params, "content");
        return notSuccess(function, r, false);
    };
    std::vector<bson::BSONObj> rows;
    if (auto why = query("queryOrder", rows); !why.empty()) return why;
    if (!anyOf(rows, sameOrder)) return "queryOrder does not hold order " + orderSysId;
    if (auto why = query("queryDeal", rows); !why.empty()) return why;
    if (!anyOf(rows, [&](const bson::BSONObj& o) { return o["m_strTradeID"].str() == tradeId; }))
        return "queryDeal does not hold deal " + tradeId;
    if (auto why = query("queryPositionDetail", rows); !why.empty()) return why;
    // Matching the trade ID ties the position to this very deal; the instrument alone could be met
    // by an older position.
    if (!anyOf(rows, [&](const bson::BSONObj& o) {
            return o["m_strInstrumentID"].str() == run.s.instrument && o["m_strTradeID"].str() == tradeId;
        }))
        return "queryPositionDetail holds no position of deal " + tradeId;
    std::printf("(order %s, deal %s) ", orderSysId.c_str(), tradeId.c_str());
    return std::string();
}

std::string stepHistory(Run& run, const Deadline& d) {
    ClientSession& c = *run.client;
    const Scenario& s = run.s;
    // One row per query: what to send and how many rows the seeded data gives. The count decides
    // how the reply is read, as a list from 0 up and as a single record at -1.
    const struct {
        const char* function;
        bson::BSONObj param;
        int rows;  // -1: one record under "content"
    } reads[] = {
        {"queryHistoryOrder", accountParam(s.account, "startTime", s.historyFirst, "endTime", s.historyLast),
         s.historyOrders},
        {"queryHistoryDeal", accountParam(s.account, "startTime", s.historyFirst, "endTime", s.historyLast),
         s.historyDeals},
        {"queryHistoryPosition", accountParam(s.account, "timeTag", s.historyLast), s.historyPositions},
        {"queryHistoryAccount", accountParam(s.account, "timeTag", s.historyLast), -1},
    };
    for (const auto& read : reads) {
        const Reply r = c.call("future_trade", read.function, read.param, d.left());
        if (auto why = notSuccess(read.function, r, false); !why.empty()) return why;
        if (auto key = passwordShown(r.params); !key.empty())
            return std::string(read.function) + " shows a password in " + key;
        if (read.rows >= 0) {
            const auto rows = items(r.params, "content");
            if (static_cast<int>(rows.size()) != read.rows)
                return std::string(read.function) + " gave " + std::to_string(rows.size()) + " rows, not " +
                       std::to_string(read.rows);
            // Days are compared as text, which follows the calendar only while they are all
            // written year first and with the same width, as in 20240607.
            for (const auto& row : rows)
                if (row["m_strTradingDay"].str() < s.historyFirst || row["m_strTradingDay"].str() > s.historyLast)
                    return std::string(read.function) + " gave a row of another day: " + show(row);
        } else {
            const bson::BSONObj account = r.params["content"].isABSONObj() ? r.params["content"].Obj() : bson::BSONObj();
            if (std::fabs(account["m_dBalance"].numberDouble() - s.historyBalance) > 1e-6)
                return std::string(read.function) + " gave another balance: " + show(r.params);
        }
    }

    // The statement of the day the simulated broker settled: fetched, then read from the local store.
    std::string first;
    for (int round = 0; round < 2; ++round) {
        const Reply r =
            c.call("future_trade", "querySettlementInfo", accountParam(s.account, "TradingDay", s.settlementDay), d.left());
        if (auto why = notSuccess("querySettlementInfo", r, false); !why.empty()) return why;
        std::string content;
        // The statement can come in several pieces; they are joined in array order and each must
        // be of the requested day.
        for (const auto& piece : items(r.params, "content")) {
            if (piece["TradingDay"].str() != s.settlementDay)
                return "querySettlementInfo gave a statement of another day: " + piece["TradingDay"].str();
            content += piece["Content"].str();
        }
        // The service keeps the statement trimmed of white space at both ends.
        boost::trim(content);
        if (content.empty()) return "querySettlementInfo gave no statement of " + s.settlementDay;
        if (round == 0) first = content;
        else if (content != first)
            return "the second querySettlementInfo gave another statement: " + show(r.params);
    }
    return std::string();
}

// A packet whose body is not BSON is dropped unanswered; the framework keeps the connection (a
// later packet on it is read as usual), and the other connections are not touched.
std::string malformedBodyDropped(const Scenario& s, const Deadline& d) {
    std::string host;
    uint16_t port = 0;
    utils::splitHostPort(s.service, host, port);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address(host, ec), port}, ec);
    if (ec) return "cannot connect a raw socket: " + ec.message();
    net::PacketHeader h;
    // A BSON document opens with its length as a 32-bit integer; four 0xff bytes read as -1, so no
    // reader can take this for a document.
    const std::string body(20, '\xff');
    h.length = static_cast<uint32_t>(net::PACKET_HEADER_SIZE + body.size());
    h.seq = 1;
    h.type = net::PACKET_RPC;
    char header[net::PACKET_HEADER_SIZE];
    net::encodePacketHeader(h, header);
    boost::asio::write(socket, boost::asio::buffer(std::string(header, sizeof header) + body), ec);
    if (ec) return "cannot write to a raw socket: " + ec.message();
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    char byte;
    // Only a received byte counts as an answer: a timeout passes, and so does a closed connection,
    // where recv gives 0.
    if (::poll(&pfd, 1, static_cast<int>(d.atMost(2s).count())) == 1 && ::recv(pfd.fd, &byte, 1, MSG_DONTWAIT) > 0)
        return "a malformed body was answered";
    return std::string();
}

std::string stepHostile(Run& run, const Deadline& d) {
    ClientSession& c = *run.client;
    const Scenario& s = run.s;
    // The session is logged in as its own user; the last argument puts another name into this one
    // request.
    if (c.call("future_trade", "qxKeepAlive", bson::BSONObj(), d.atMost(2s), "intruder").answered)
        return "a request naming another user was answered";

    const Reply other = c.call("future_trade", "queryHistoryOrder",
                               accountParam(s.otherAccount, "startTime", s.historyFirst, "endTime", s.historyLast),
                               d.atMost(5s));
    // No answer, an error and an empty list all pass. The scenario names an account that has
    // history rows, so an empty list means they were held back.
    if (other.answered && other.status == 0 && !items(other.params, "content").empty())
        return "another user's account history was given out";

    if (auto why = malformedBodyDropped(s, d); !why.empty()) return why;

    // Two types swapped: a text where the account document belongs, and a number where the day is
    // otherwise sent as text.
    bson::BSONObjBuilder textAccount, numberDay;
    textAccount.append("account", "10001");
    numberDay.appendElements(accountParam(s.account));
    numberDay.append("timeTag", 20240607);
    const struct {
        const char* function;
        bson::BSONObj param;
    } wrongTypes[] = {{"queryOrder", textAccount.obj()}, {"queryHistoryAccount", numberDay.obj()}};
    for (const auto& w : wrongTypes) {
        const Reply r = c.call("future_trade", w.function, w.param, d.left());
        // Here silence is a failure, unlike above: these are well-formed requests of the right
        // user and have to get an error reply.
        if (!r.answered) return std::string("no answer to \"") + w.function + "\" with a parameter of the wrong type";
        if (r.status == 0) return std::string("\"") + w.function + "\" with a wrong type succeeded: " + show(r.params);
    }

    // An ordinary request on the same connection closes the step: it shows that what came before
    // did not cost the session its service.
    return notSuccess("qxKeepAlive", c.call("future_trade", "qxKeepAlive", bson::BSONObj(), d.left()));
}

std::string stepRelogin(Run& run, const Deadline& d) {
    bson::BSONObjBuilder b;
    b.append("user", run.s.user).append("client_id", kClientId);
    const Reply out = run.client->call("proxy", "logout", b.obj(), d.left());
    // Any reply will do here, an error included; the test is the login that follows.
    if (!out.answered) return "no answer to \"logout\"";
    run.client->close();

    run.client = std::make_unique<ClientSession>(run.s.service, kClientId, run.s.user);
    if (auto why = loginUser(run, *run.client, d); !why.empty()) return "again: " + why;
    stepSubscribe(run, d);
    // The user's projects went with its last connection: a client sends its configuration again.
    bson::BSONObjBuilder config;
    zaduviriv::writeTradeConfig(config, run.s.tradeConfig(kProject));
    if (auto why = notSuccess("updateFutureTradeConfig",
                              run.client->call("future_trade", "updateFutureTradeConfig", config.obj(), d.left()));
        !why.empty())
        return "again: " + why;
    // Saved now, because stepAccountLogin overwrites run.sessionId.
    const int before = run.sessionId;
    if (auto why = stepAccountLogin(run, d); !why.empty()) return "account login again: " + why;
    if (run.sessionId == before) return "the new account login has the old SessionID " + std::to_string(before);
    return std::string();
}

std::string stepBrokerRestart(Run& run, const Deadline& d) {
    ClientSession& c = *run.client;
    // Taken before the kill, so an earlier "pushLoginStatus" cannot pass for the new login.
    const size_t mark = c.pushMark();
    if (::kill(run.s.brokerPid, SIGKILL) != 0) return "cannot kill the broker host (pid " + std::to_string(run.s.brokerPid) + ")";
    if (!c.waitPush({"pushLoginStatus"}, mark, d.left(), [&](const bson::BSONObj& p) {
            return p["accountInfo"].isABSONObj() && sameAccount(p["accountInfo"].Obj(), run.s.account) &&
                   p["status"].numberInt() == 0;
        }))
        return "the account did not log in again after the broker host was killed";
    bson::BSONObj deal;
    // The new mark leaves out everything up to the repeated login, so the finished group and the
    // deal must have arrived since.
    return placeOrder(run, d, c.pushMark(), deal);
}

// The order matters: step 3 waits on the stream of step 2, step 5 needs the account login of step
// 4, and step 9 comes last because it kills the broker host that earlier steps rely on.
const std::vector<Step> kSteps = {
    {1, "proxy login of the sample user (a wrong password refused)", 20s, stepLogin},
    {2, "quote subscription of the sample instrument", 5s, stepSubscribe},
    {3, "trade configuration, uploaded text, quotes flowing", 40s, stepConfigure},
    {4, "login of the sample account", 60s, stepAccountLogin},
    {5, "an order as a task group, its pushes and queries", 60s, stepOrder},
    {6, "history of the seeded days, settlement statement", 40s, stepHistory},
    {7, "hostile requests, the service still answering", 30s, stepHostile},
    {8, "logout, a fresh login binding again", 60s, stepRelogin},
    {9, "broker host killed: restarted, logged in again, an order through", 90s, stepBrokerRestart, true},
};

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 stands for a wrong call or an unreadable scenario, apart from 1 for failed
    // steps.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <scenario file>\n", argv[0]);
        return 2;
    }
    // A closed connection must not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    Run run;
    try {
        run.s = readScenario(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    int failed = 0;
    for (const Step& step : kSteps) {
        // A skipped step is neither printed nor counted as failed.
        if (step.needsBrokerPid && run.s.brokerPid == 0) continue;
        std::printf("step %d %s ... ", step.number, step.what);
        // Without the flush a buffered line would stay unseen while the step waits, up to 90
        // seconds.
        std::fflush(stdout);
        std::string why;
        // Steps after the first dereference run.client without a check, so they are not run when
        // stepLogin failed before creating it.
        if (!run.client && step.number > 1) {
            why = "not logged in";
        } else {
            try {
                // A failure or an exception ends this step alone; the loop goes on to the next.
                why = step.run(run, Deadline(step.limit));
            } catch (const std::exception& e) {
                why = e.what();
            } catch (const bson::BSONObj& error) {
                // An error document is no std::exception, so it needs a handler of its own.
                why = show(error);
            }
        }
        if (why.empty()) {
            std::printf("ok\n");
        } else {
            std::printf("FAILED: %s\n", why.c_str());
            ++failed;
        }
        std::fflush(stdout);
    }
    if (run.client) run.client->close();
    std::printf("%d of the steps failed\n", failed);
    return failed == 0 ? 0 : 1;
}
