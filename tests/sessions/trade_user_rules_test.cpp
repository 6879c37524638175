// The trade user's stateless rules: who may read an account, who operates, which uploaded
// configurations and transfers are refused, when a counter's statement is kept, which held
// instruments expire.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "LogCapture.h"
#include "sessions/TradeUserRules.h"

using namespace zaduviriv;

namespace {

// Platform 1, broker 10 and account type 0 are fixed unless a platform is given, so accounts in
// these tests differ only in id, sub-account or platform. The password stays unset; a test that
// cares about it sets it on a copy.
CAccountInfo account(const std::string& id, const std::string& sub = "", int platform = 1) {
    CAccountInfo a;
    a.m_nPlatformID = platform;
    a.m_nBrokerID = 10;
    a.m_nAccountType = 0;
    a.m_strAccountID = id;
    a.m_strSubAccount = sub;
    return a;
}

// "" for the empty document, else its one "error" text ("<not an error document>" otherwise).
std::string errorOf(const bson::BSONObj& doc) {
    if (doc.isEmpty()) return "";
    // Exactly one field is required, so an error document that gains a second field shows up as a
    // mismatch. If the single field has another name, the look-up yields an element of no type and
    // fails the type check before String() could throw on it.
    if (doc.nFields() != 1 || doc["error"].type() != bson::String) return "<not an error document>";
    return doc["error"].String();
}

}  // namespace

TEST(TradeUserRules, HistoryIsReadableForOwnAccountsAndSubAccountsOfOwnMainAccounts) {
    // The user holds the main account M and only the sub-account s of N.
    const std::set<CAccountInfo> own = {account("M"), account("N", "s")};
    const struct {
        CAccountInfo asked;
        bool allowed;
    } cases[] = {
        {account("M"), true},          // own main account
        {account("N", "s"), true},     // own sub-account
        {account("M", "t"), true},     // a sub-account of an own main account
        {account("N"), false},         // the main account of an account held only as a sub-account
        {account("N", "u"), false},    // another sub-account of that main account
        {account("O"), false},         // another user's account
        {account("M", "", 2), false},  // same id on another platform
    };
    for (const auto& c : cases) {
        CAccountInfo asked = c.asked;
        asked.m_strPassword = "any";  // the password takes no part
        EXPECT_EQ(c.allowed, mayReadAccount(asked, own)) << asked.toKey();
    }
    // The text names the sub-account where there is one and the account id otherwise: N with
    // sub-account u gives "u", not "N", while O alone gives "O".
    EXPECT_EQ("找不到交易账号 u", errorOf(accountNotFoundError(account("N", "u"))));
    EXPECT_EQ("找不到交易账号 O", errorOf(accountNotFoundError(account("O"))));
}

TEST(TradeUserRules, TheOperatorIsAlwaysTheSessionsUser) {
    logtest::Tail log("std.log");
    // A line is expected only when the request names someone other than the session's user. An
    // empty operator and the user's own name are both silent, and in all four cases the result
    // stays "alice".
    const struct {
        std::string requested;
        bool logged;
    } cases[] = {{"", false}, {"alice", false}, {"bob", true}, {"系统", true}};
    for (const auto& c : cases) {
        EXPECT_EQ("alice", taskOperator("alice", c.requested, "zaduviriv::CFtTradeUser::cancelAll")) << c.requested;
        // Read once in each round, also when nothing is expected: a line left unread here would
        // turn up in the next case's comparison.
        const std::string line = log.next();
        if (c.logged)
            EXPECT_EQ("ERROR|Trader user alice do func \"zaduviriv::CFtTradeUser::cancelAll\" : operator " +
                          c.requested + " of the request is not used.\n",
                      line);
        else
            EXPECT_EQ("", line) << c.requested;
    }
}

TEST(TradeUserRules, ConfigurationsWithTheKeySeparatorInAnIdAreRefusedWhole) {
    // Sets only the sub-account id, the one configuration field these cases vary.
    auto withSubId = [](const std::string& subId) {
        CFtAccountConfig c;
        c.m_strSubAccountID = subId;
        return c;
    };
    // The separator is four underscores. It is refused inside an id (X____Y), at its end (s____)
    // and at its start (____t), while runs of three pass. One bad id is enough to refuse the
    // upload, even when the other accounts in it are fine.
    const struct {
        const char* name;
        std::vector<CAccountInfo> accounts;
        std::vector<CFtAccountConfig> configs;
        bool ok;
    } cases[] = {
        {"clean", {account("A"), account("B", "s")}, {withSubId("x"), withSubId("")}, true},
        {"empty", {}, {}, true},
        {"three underscores pass", {account("A___B")}, {withSubId("s___")}, true},
        {"account id", {account("A"), account("X____Y")}, {withSubId(""), withSubId("")}, false},
        {"sub-account", {account("A", "s____")}, {withSubId("")}, false},
        {"configured sub-account id", {account("A")}, {withSubId("____t")}, false},
        // beyond the shorter list, still refused: nothing of it is taken
        {"unpaired account", {account("A"), account("____")}, {withSubId("")}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok ? "" : "账号ID不能包含____", errorOf(tradeConfigIdError(c.accounts, c.configs))) << c.name;
}

TEST(TradeUserRules, TransferAmountsMustBeFinitePositiveNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The default-constructed amount is among the refused ones, so a parameter whose amount was
    // never filled in cannot pass as a transfer. NaN needs its own case because every ordered
    // comparison with it is false: a test for "amount <= 0" alone would let it through. Infinity
    // is positive and so needs the finiteness check.
    const struct {
        double amount;
        bool ok;
    } cases[] = {{100.5, true}, {0.01, true}, {CFtBankTransferParam().m_dAmount, false}, {nan, false},
                 {0.0, false},  {-0.0, false}, {-5, false}, {inf, false}, {-inf, false}};
    for (const auto& c : cases) {
        CFtBankTransferParam param;
        // The direction is the same in all cases, leaving the amount as the only thing that can
        // change the answer.
        param.m_nDirection = 48;
        param.m_dAmount = c.amount;
        EXPECT_EQ(c.ok ? "" : "转账金额无效", errorOf(transferAmountError(param))) << c.amount;
    }
}

TEST(TradeUserRules, DayDistancesReadOnlyEightDigitCalendarDates) {
    // The distance is signed, to minus from: 20240301 to 20240307 is 6, and the reverse is -6. The
    // refused dates fail for different reasons: 20240230 has eight digits but is no calendar day,
    // 2024031 is too short, and "+2024031" has eight characters but a sign among them, which a
    // plain number parser would accept.
    const struct {
        std::string from, to;
        std::optional<int> days;
    } cases[] = {
        {"20240301", "20240307", 6},
        {"20240307", "20240301", -6},
        {"20240228", "20240301", 2},  // leap year
        {"20230228", "20230301", 1},
        {"19991231", "20000101", 1},
        {"20240101", "20240101", 0},
        {"20240230", "20240301", std::nullopt},
        {"20231301", "20240101", std::nullopt},
        {"20240100", "20240101", std::nullopt},
        {"2024031", "20240307", std::nullopt},
        {"2024-03-01", "20240307", std::nullopt},
        {"+2024031", "20240307", std::nullopt},
        {"", "20240307", std::nullopt},
        {"20240301", "abcdefgh", std::nullopt},
        {"99999999", "20240307", std::nullopt},
    };
    // The optionals are compared whole, so a refused date (nullopt) is never taken for a distance
    // of 0 days.
    for (const auto& c : cases) EXPECT_EQ(c.days, daysBetween(c.from, c.to)) << c.from << " -> " << c.to;
}

TEST(TradeUserRules, CounterStatementsAreKeptWhenLongOrOldEnough) {
    const std::string tradingDay = "20240310";
    // Ten characters are enough to keep a statement, with or without a client. A shorter one needs
    // a client, a funds record (a null accountDay stands for none) and a distance of at least 6
    // days: 20240304 is 6 days before 20240310 and is kept, 20240305 is 5 and is not. The summary
    // grows as the checks pass, so it shows where the decision stopped: "1__" without a client,
    // "1__2__" without a funds record, "?" for an unreadable day.
    const struct {
        const char* name;
        std::string text, day;
        bool hasClient;
        const std::string* accountDay;
        bool store;
        std::string summary;
    } cases[] = {
        {"ten characters", "0123456789", "20240309", true, &tradingDay, true, ", add settlement : 0123456789"},
        {"long without client", "0123456789abc", "20240309", false, nullptr, true, ", add settlement : 0123456789"},
        {"9 characters 6 days back", "012345678", "20240304", true, &tradingDay, true,
         ", add settlement : 1__2__20240310 - 20240304 = 6 : 012345678"},
        {"9 characters 5 days back", "012345678", "20240305", true, &tradingDay, false,
         ", add settlement : 1__2__20240310 - 20240305 = 5"},
        {"empty, a month back", "", "20240210", true, &tradingDay, true,
         ", add settlement : 1__2__20240310 - 20240210 = 29 : "},
        {"no client", "", "20240101", false, nullptr, false, ", add settlement : 1__"},
        {"no funds record", "", "20240101", true, nullptr, false, ", add settlement : 1__2__"},
        {"day not a date", "", "2024-01-01", true, &tradingDay, false,
         ", add settlement : 1__2__20240310 - 2024-01-01 = ?"},
        {"day in the future", "", "20240401", true, &tradingDay, false,
         ", add settlement : 1__2__20240310 - 20240401 = -22"},
    };
    for (const auto& c : cases) {
        // The last argument only picks the wording in these checks: true gives "add settlement",
        // false gives "update settlement" further down.
        const CSettlementKeep keep = decideSettlementKeep(c.text, c.day, c.hasClient, c.accountDay, true);
        EXPECT_EQ(c.store, keep.store) << c.name;
        EXPECT_EQ(c.summary, keep.summary) << c.name;
    }
    // Here the account's own trading day is unreadable, not the statement's: no distance can be
    // worked out, so the short statement is not kept.
    const std::string bad = "garbage!";
    EXPECT_FALSE(decideSettlementKeep("", "20240101", true, &bad, false).store);
    EXPECT_EQ(", update settlement : 0123456789",
              decideSettlementKeep("0123456789", "20240101", true, nullptr, false).summary);
}

TEST(TradeUserRules, StatementTextJoinsAndTrimsTheContents) {
    SettlementDetail first, second;
    first.TradingDay = "20240301 and more";
    first.Content = " \r\n part one,";
    second.TradingDay = "20240302";
    second.Content = " part two \t\n";
    // The contents are joined first and only the ends of the result are trimmed. Trimming each
    // part would lose the space after the comma and give "part one,part two".
    EXPECT_EQ("part one, part two", settlementText({first, second}));
    EXPECT_EQ("", settlementText({}));
    // Each day is cut to ten characters and followed by " <br> ", also after the last one:
    // "20240301 and more" becomes "20240301 a", while the shorter "20240302" stays whole.
    EXPECT_EQ("20240301 a <br> 20240302 <br> ", settlementDays({first, second}));
}

namespace {

std::shared_ptr<CFtPositionStatics> position(const std::string& instrument, int today, int history) {
    auto p = std::make_shared<CFtPositionStatics>();
    p->m_strInstrumentID = instrument;
    p->m_nTodayPosition = today;
    p->m_nHistoryPosition = history;
    return p;
}

// Remain must be a single digit, since it is also the last digit of the expiry date: 1 gives
// 20240301.
InstrumentExpireDetail expiring(const std::string& instrument, int remain) {
    InstrumentExpireDetail d;
    d.market = "SHFE";
    d.instrument = instrument;
    d.remainDate = remain;
    d.expireDate = "2024030" + std::to_string(remain);
    return d;
}

}  // namespace

TEST(TradeUserRules, ExpiringInstrumentsAreTheHeldOnesOfTheLargestPlatform) {
    const CAccountInfo a1 = account("A"), b1 = account("B", "s"), c2 = account("C", "", 2), thrower = account("T");
    // Across the first two accounts zn2403 (history 3), au2403 (today 1) and rb2403 (unset today,
    // history 2) count as held. cu2403 (0/0) and ag2403 (unset/0) do not, and the null entry must
    // be passed over without being read.
    std::map<std::string, std::vector<std::shared_ptr<CFtPositionStatics>>> positions = {
        {a1.toKey(), {position("zn2403", 0, 3), position("cu2403", 0, 0), nullptr, position("au2403", 1, 0)}},
        {b1.toKey(), {position("ag2403", utils::kUnsetInt, 0), position("rb2403", utils::kUnsetInt, 2)}},
        {c2.toKey(), {position("al2403", 2, 0)}},
    };
    // Records each platform the expiry source is asked for, so the checks below prove both which
    // platform was chosen and that it was asked only once.
    std::vector<int> asked;
    const PositionStaticsSource positionsOf = [&](const CAccountInfo& a) {
        if (a.m_strAccountID == "T") throw std::runtime_error("lost");
        return positions[a.toKey()];
    };
    // Returns the same six instruments for any platform, in an order that is not sorted, so a
    // sorted result must come from the function under test.
    const ExpiresSource expiresOf = [&](int platform) {
        asked.push_back(platform);
        return std::vector<InstrumentExpireDetail>{expiring("zn2403", 1), expiring("cu2403", 0),
                                                   expiring("au2403", 5), expiring("ag2403", 2),
                                                   expiring("rb2403", 0), expiring("al2403", 3)};
    };
    auto instruments = [](const std::vector<InstrumentExpireDetail>& list) {
        std::vector<std::string> ids;
        for (const auto& d : list) ids.push_back(d.instrument);
        return ids;
    };

    // History only counts, 0/0 does not, an unset count is none; in instrument-id order; a failing
    // account is skipped.
    EXPECT_EQ((std::vector<std::string>{"au2403", "rb2403", "zn2403"}),
              instruments(computeInstrumentExpires({thrower, b1, a1}, positionsOf, expiresOf)));
    EXPECT_EQ(std::vector<int>{1}, asked);

    // Two platforms: the list of the larger id, here holding all of them.
    asked.clear();
    // al2403 joins through the account on platform 2, while the holdings of the platform 1
    // accounts still count: the platform decides which expiry list is read, not whose positions
    // are looked at.
    EXPECT_EQ((std::vector<std::string>{"al2403", "au2403", "rb2403", "zn2403"}),
              instruments(computeInstrumentExpires({a1, b1, c2}, positionsOf, expiresOf)));
    EXPECT_EQ(std::vector<int>{2}, asked);

    // Held but not near expiry on that platform (the list says which are): left out.
    const ExpiresSource onlyZinc = [](int) { return std::vector<InstrumentExpireDetail>{expiring("zn2403", 1)}; };
    const auto zinc = computeInstrumentExpires({a1}, positionsOf, onlyZinc);
    ASSERT_EQ(1u, zinc.size());
    // The whole record is compared, so market, remaining days and expiry date must come through
    // from the source unchanged.
    EXPECT_EQ(expiring("zn2403", 1), zinc[0]);

    asked.clear();
    EXPECT_TRUE(computeInstrumentExpires(std::set<CAccountInfo>{}, positionsOf, expiresOf).empty());
    // Without accounts there is no platform to choose, so the expiry source must not be called at
    // all.
    EXPECT_TRUE(asked.empty());
}

namespace {

CFtTaskDetail task(int id, const std::string& project) {
    CFtTaskDetail t;
    t.m_nTaskId = id;
    t.m_strProjectName = project;
    return t;
}

}  // namespace

TEST(TradeUserRules, TaskGroupsKeepOnlyTheRequestedProjectsTasks) {
    auto group = [](int id, std::vector<CFtTaskDetail> tasks) {
        auto g = std::make_shared<CFtTaskGroupDetail>();
        g->m_nGroupId = id;
        g->m_vTasks = std::move(tasks);
        g->m_strMsg = "group " + std::to_string(id);
        return g;
    };
    const auto mixed = group(1, {task(11, "P"), task(12, "Q"), task(13, "P")});
    const auto others = group(2, {task(21, "Q")});
    const auto empty = group(3, {});
    const auto own = group(4, {task(41, "P")});
    // Groups 2 and 3 drop out, one holding only Q's task and the other none, and the null entry is
    // skipped. Groups 1 and 4 remain in their given order, group 1 without task 12.
    const auto content = taskGroupsOfProject({mixed, nullptr, others, empty, own}, "P");

    ASSERT_EQ(2u, content.size());
    EXPECT_EQ(1, content[0].m_nGroupId);
    EXPECT_EQ("group 1", content[0].m_strMsg);
    EXPECT_EQ((std::vector<CFtTaskDetail>{task(11, "P"), task(13, "P")}), content[0].m_vTasks);
    EXPECT_EQ(*own, content[1]);
    EXPECT_EQ(3u, mixed->m_vTasks.size());  // the project's copies are left as they were
    EXPECT_TRUE(taskGroupsOfProject({mixed}, "R").empty());
}

TEST(TradeUserRules, TheQueryTaskLineListsEveryTaskThenCloses) {
    EXPECT_EQ("Trade user reponse to queryTask : ()", queryTaskLogText({}));
    CFtTaskDetail first = task(7, "P"), second = task(8, "P");
    first.m_eStatus = TASK_RUNNING;
    first.m_strMsg = "运行中";
    second.m_eStatus = TASK_WAITING;
    // Two spaces follow each task, the last one included, and the status is printed as its number.
    // An empty message still leaves "msg=" in the line.
    EXPECT_EQ("Trade user reponse to queryTask : (tid=7,status=3,msg=运行中  tid=8,status=1,msg=  )",
              queryTaskLogText({first, second}));
}

TEST(TradeUserRules, OrderableVolumesAreSixteenCountsOrNone) {
    std::vector<std::pair<int, double>> asked;
    // Even operation types pass with 10 + the type; odd ones fail after writing a volume.
    const CanOrderCheck check = [&](int operation, double price, int& volume) {
        asked.emplace_back(operation, price);
        // The volume is written even when the check then fails, so the caller must not use it
        // without the verdict: type 4 yields 14, but type 3 writes 13 and must still be reported
        // as 0.
        volume = 10 + operation;
        return operation % 2 == 0;
    };
    // Without a quote or a last price the result is an empty list, not sixteen zeros, and the
    // check is never called.
    EXPECT_TRUE(canOrderNums(nullptr, 3, 0, check).empty());
    EXPECT_TRUE(canOrderNums(std::make_shared<const CFtPriceData>(), 3, 0, check).empty());  // unset last price
    EXPECT_TRUE(asked.empty());

    auto price = std::make_shared<CFtPriceData>();
    price->LastPrice = 100;
    price->BidPrice1 = 99;
    price->AskPrice1 = 101;
    price->UpperLimitPrice = 110;
    price->LowerLimitPrice = 90;
    const PriceSnapshot quote = price;
    std::vector<int> expected;
    for (int op = 0; op < 16; ++op) expected.push_back(op % 2 == 0 ? 10 + op : 0);
    EXPECT_EQ(expected, canOrderNums(quote, 3, 0.5, check));
    // Stops the test before the loop indexes sixteen entries that might not be there.
    ASSERT_EQ(16u, asked.size());
    for (int op = 0; op < 16; ++op) {
        EXPECT_EQ(op, asked[op].first);
        EXPECT_EQ(100, asked[op].second) << op;  // price type 3: the last price as it is
    }

    // Other price types: the order price of each operation from the quote, moved by the float.
    asked.clear();
    EXPECT_EQ(expected, canOrderNums(quote, 0, 0.5, check));
    ASSERT_EQ(16u, asked.size());
    // Odd types are compared as well: the check receives its price for all sixteen types, whether
    // or not it then passes.
    for (int op = 0; op < 16; ++op) EXPECT_EQ(computeOrderPrice(0, op, 100, 0.5, quote), asked[op].second) << op;
    // Types 0 and 1 must get different prices; otherwise the loop above would also pass if the
    // operation had no influence on the price.
    EXPECT_NE(asked[0].second, asked[1].second);
}
