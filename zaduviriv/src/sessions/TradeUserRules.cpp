/*
 * Answers questions for a trade user from the values passed in, without touching the user's own
 * members or locks. The checks on uploads and transfers return an empty BSON object for acceptable
 * input and an error document otherwise, while an unreadable day becomes an empty optional that
 * the settlement decision treats as a reason not to store. Orderable volumes and expiring
 * instruments get outside data through function arguments; the last overload binds those to the
 * trader clients and the product center.
 */
#include "sessions/TradeUserRules.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>

#include "TraderClient/TraderClientManager.h"
#include "core/ExchangeProductCenter.h"
#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"
#include "utils/TimeUtils.h"

namespace zaduviriv {

namespace {

bson::BSONObj errorDocument(const std::string& text) {
    bson::BSONObjBuilder b;
    b.append("error", text);
    return b.obj();
}

bool holdsSeparator(const std::string& text) { return text.find(utils::kKeySeparator) != std::string::npos; }

// Days since 1970 of YYYYMMDD (UTC+8, like every trading date); empty for anything but eight
// digits naming a calendar day.
std::optional<std::int64_t> readDay(const std::string& text) {
    std::int64_t day = 0;
    if (!utils::ymdToDay(text, day)) return std::nullopt;
    return day;
}

// A position count that is unset holds nothing.
std::int64_t heldCount(int count) { return utils::isUnset(count) ? 0 : count; }

}  // namespace

CAccountInfo mainAccountOf(const CAccountInfo& account) {
    CAccountInfo main = account;
    main.m_strSubAccount.clear();
    return main;
}

bool mayReadAccount(const CAccountInfo& account, const std::set<CAccountInfo>& own) {
    // Access passes down, not up: a user owning main account A may read its sub-account A/1,
    // because clearing the sub-account finds A. Owning only A/1 does not open A, given a set order
    // that tells the two apart.
    return own.count(account) > 0 || own.count(mainAccountOf(account)) > 0;
}

bson::BSONObj accountNotFoundError(const CAccountInfo& account) {
    return errorDocument("找不到交易账号 " + account.getAccountName());
}

std::string taskOperator(const std::string& sessionUser, const std::string& requested, const char* function) {
    if (!requested.empty() && requested != sessionUser)
        KR_LOG(utils::LOG_ERROR, "Trader user %s do func \"%s\" : operator %s of the request is not used.",
               sessionUser.c_str(), function, requested.c_str());
    return sessionUser;
}

std::vector<CFtTaskGroupDetail> taskGroupsOfProject(const std::vector<std::shared_ptr<CFtTaskGroupDetail>>& groups,
                                                    const std::string& projectName) {
    std::vector<CFtTaskGroupDetail> content;
    for (const auto& group : groups) {
        if (!group) continue;
        // Copying the whole group keeps its other fields, and the shared original stays as it is.
        // For tasks of projects P, Q, P and a request for P, the copy ends up with the first and
        // third.
        CFtTaskGroupDetail copy = *group;
        copy.m_vTasks.clear();
        for (const CFtTaskDetail& task : group->m_vTasks)
            if (task.m_strProjectName == projectName) copy.m_vTasks.push_back(task);
        if (!copy.m_vTasks.empty()) content.push_back(std::move(copy));
    }
    return content;
}

std::string queryTaskLogText(const std::vector<CFtTaskDetail>& tasks) {
    std::string text = "Trade user reponse to queryTask : (";
    for (const CFtTaskDetail& task : tasks)
        text += "tid=" + std::to_string(task.m_nTaskId) + ",status=" + std::to_string(static_cast<int>(task.m_eStatus)) +
                ",msg=" + task.m_strMsg + "  ";
    return text + ")";
}

std::vector<int> canOrderNums(const PriceSnapshot& quote, int priceType, double floatPrice, const CanOrderCheck& check) {
    std::vector<int> nums;
    if (!quote || utils::isUnset(quote->LastPrice)) return nums;
    for (int operation = 0; operation < 16; ++operation) {
        const double price = computeOrderPrice(priceType, operation, quote->LastPrice, floatPrice, quote);
        int volume = 0;
        // A failed check still adds an entry, so the position in the result is the operation type.
        // A volume the check may have written before failing is discarded.
        nums.push_back(check(operation, price, volume) ? volume : 0);
    }
    return nums;
}

bson::BSONObj tradeConfigIdError(const std::vector<CAccountInfo>& accounts,
                                 const std::vector<CFtAccountConfig>& configs) {
    for (const CAccountInfo& account : accounts)
        if (holdsSeparator(account.m_strAccountID) || holdsSeparator(account.m_strSubAccount))
            return errorDocument("账号ID不能包含____");
    for (const CFtAccountConfig& config : configs)
        if (holdsSeparator(config.m_strSubAccountID)) return errorDocument("账号ID不能包含____");
    return bson::BSONObj();
}

// Positive infinity would pass the test against 0, which is why isfinite is asked separately.
bson::BSONObj transferAmountError(const CFtBankTransferParam& param) {
    const double amount = param.m_dAmount;
    // NaN fails every comparison, so it is refused with the rest.
    if (utils::isUnset(amount) || !std::isfinite(amount) || !(amount > 0)) return errorDocument("转账金额无效");
    return bson::BSONObj();
}

// The result is signed: 20240228 to 20240301 gives 2, across the leap day, and the reverse gives
// -2.
std::optional<int> daysBetween(const std::string& from, const std::string& to) {
    const auto a = readDay(from);
    const auto b = readDay(to);
    if (!a || !b) return std::nullopt;
    return static_cast<int>(*b - *a);
}

std::string settlementText(const std::vector<SettlementDetail>& statements) {
    std::string text;
    for (const SettlementDetail& s : statements) text += s.Content;
    // isspace is undefined for negative values other than EOF, and bytes of non-ASCII text can be
    // negative as plain char, hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string settlementDays(const std::vector<SettlementDetail>& statements) {
    std::string days;
    for (const SettlementDetail& s : statements) days += s.TradingDay.substr(0, 10) + " <br> ";
    return days;
}

CSettlementKeep decideSettlementKeep(const std::string& text, const std::string& requestedDay, bool hasClient,
                                     const std::string* accountTradingDay, bool added) {
    CSettlementKeep keep;
    keep.summary = added ? ", add settlement : " : ", update settlement : ";
    // The length is measured in bytes. A long enough text is stored whatever the dates or the
    // client; only its first 10 bytes go into the summary.
    if (text.size() >= 10) {
        keep.store = true;
        keep.summary += text.substr(0, 10);
        return keep;
    }
    keep.summary += "1__";
    if (hasClient) {
        keep.summary += "2__";
        if (accountTradingDay) {
            // For a requested day of 20240102, an account day of 20240108 gives 6 and the text is
            // kept, while 20240107 gives 5 and it is not. An unreadable day leaves store false and
            // shows as a question mark.
            const std::optional<int> distance = daysBetween(requestedDay, *accountTradingDay);
            keep.store = distance && *distance > 5;
            keep.summary += *accountTradingDay + " - " + requestedDay + " = " +
                            (distance ? std::to_string(*distance) : std::string("?"));
        }
    }
    if (keep.store) keep.summary += " : " + text;
    return keep;
}

std::vector<InstrumentExpireDetail> computeInstrumentExpires(const std::set<CAccountInfo>& accounts,
                                                             const PositionStaticsSource& positionsOf,
                                                             const ExpiresSource& expiresOf) {
    // More than a shortcut: rbegin below must not be dereferenced on an empty set.
    if (accounts.empty()) return {};
    // Being a set, it holds an instrument found in several accounts once and gives the result its
    // id order.
    std::set<std::string> held;
    for (const CAccountInfo& account : accounts) {
        // Guarded per account, so a failed read does not cost the other accounts their
        // instruments. The counts are added as 64-bit values, so two large ints cannot overflow;
        // today unset and history 3 make 3, which counts as held.
        try {
            for (const auto& statics : positionsOf(account))
                if (statics && heldCount(statics->m_nTodayPosition) + heldCount(statics->m_nHistoryPosition) > 0)
                    held.insert(statics->m_strInstrumentID);
        } catch (...) {
            KR_LOG(utils::LOG_ERROR, "Instrument expiry skips account %s : its positions could not be read.",
                   account.getAccountName().c_str());
        }
    }
    // The set orders by platform first: its last account has the largest platform id.
    std::map<std::string, InstrumentExpireDetail> expiring;
    // If an instrument is listed twice, the later entry wins.
    for (InstrumentExpireDetail& detail : expiresOf(accounts.rbegin()->m_nPlatformID))
        expiring[detail.instrument] = std::move(detail);
    std::vector<InstrumentExpireDetail> result;
    for (const std::string& instrument : held) {
        const auto found = expiring.find(instrument);
        if (found != expiring.end()) result.push_back(found->second);
    }
    return result;
}

std::vector<InstrumentExpireDetail> computeInstrumentExpires(const std::string& userName,
                                                             const std::set<CAccountInfo>& accounts) {
    return computeInstrumentExpires(
        accounts,
        [&userName](const CAccountInfo& account) {
            // An account without a trader client contributes no instruments and logs no error. The
            // client is looked up by user and account, then asked for the positions of the
            // sub-account.
            const auto client = CTraderClientManager::instance()->findClient(userName, account);
            return client ? client->getPositionStatics(account.m_strSubAccount)
                          : std::vector<std::shared_ptr<CFtPositionStatics>>();
        },
        [](int platformId) { return CFtExchangeProductCenter::instance()->getInstrumentExpires(platformId); });
}

}  // namespace zaduviriv
