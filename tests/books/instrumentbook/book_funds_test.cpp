// The account's funds from its instrument books, the risk and margin-cap alarms, bank transfers,
// and the account book's store keys and day's task record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "BookFixture.h"
#include "store/PersistService.h"
#include "utils/KeySeparator.h"

namespace booktest {
namespace {

using ::testing::ElementsAre;

// Gives the sub-account and the main account one instrument book each, so that rules which hold
// only for sub-accounts can be compared with the main account on the same figures.
class FundsTest : public BookTest {
protected:
    void SetUp() override {
        BookTest::SetUp();
        subBook = addInstrumentBook(account);
        mainBook = addInstrumentBook(main);
    }
    // The balance is the pre-balance when nothing else moves; margin in use from the book.
    void setFunds(const std::shared_ptr<CTraderSubAccount>& book, double preBalance, double margin) {
        // Only the inputs are written here; the derived funds stay old until updateAccountDetail
        // or postAccountUpdate runs. The margin goes into the first instrument book, so the helper
        // suits an account that has just one.
        book->getAccountDetail()->m_dPreBalance = preBalance;
        TraderTestAccess::instrumentRefs(*book).begin()->second->getAccountDynamics()->m_dCurrMargin = margin;
    }
    std::shared_ptr<CTraderInstrumentRef> subBook, mainBook;
};

// The message names the sub-account by its id s1, not by the alias the fixture also sets.
const char* const kRiskText = "s1, 您账户风险度已高于100%, 可用资金小于0, 请谨慎操作！";

// Risk is margin over balance, 120000 / 100000 = 1.2. The throttle is strict: after steps of 1 and
// 3599 seconds exactly 3600 have passed and nothing is sent, and one second more lets the second
// alarm out.
TEST_F(FundsTest, SubAccountAtRiskAlarmsAtOnceThenAtMostOncePerThrottle) {
    setFunds(account, 100000, 120000);
    account->updateAccountDetail();
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dRisk, 1.2);
    EXPECT_THAT(messages, ElementsAre(kRiskText));

    for (double step : {1.0, 3599.0}) {
        m_now += step;
        account->postAccountUpdate();
    }
    EXPECT_EQ(messages.size(), 1u) << "3600 s after the alarm is not yet more than 3600 s";
    m_now += 1;
    account->updateAccountDetail();
    EXPECT_EQ(messages.size(), 2u);
}

// The alarm needs a sub-account and a risk above 1 or below 0. Exactly 1 is still quiet, and 500 /
// -1000 = -0.5 alarms because the equity is negative. With no margin the risk is 0, so negative
// equity alone does not alarm.
TEST_F(FundsTest, RiskAlarmTable) {
    struct Case {
        const char* name;
        bool sub;
        double preBalance, margin;
        double risk;  // expected; the earlier value 0.7 where it stays
        bool alarm;
    };
    const Case cases[] = {
        {"risk 1", true, 100000, 100000, 1.0, false},
        {"main account", false, 100000, 120000, 1.2, false},
        {"balance 0", true, 0, 120000, 0.7, false},
        {"negative equity", true, -1000, 500, -0.5, true},
        {"negative equity without margin", true, -1000, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearEvents();
        const auto& book = c.sub ? account : main;
        // Rows reuse the same two accounts at the same clock time, so an alarm in one row would
        // silence the next unless the throttle is reset.
        TraderTestAccess::lastRiskAlarm(*book) = 0;
        // A balance of 0 cannot be divided by, and the old risk is kept. The preset 0.7 makes that
        // visible, where a risk set to 0 would show up as a change.
        book->getAccountDetail()->m_dRisk = 0.7;
        setFunds(book, c.preBalance, c.margin);
        book->updateAccountDetail();
        EXPECT_DOUBLE_EQ(book->getAccountDetail()->m_dRisk, c.risk);
        EXPECT_EQ(messages.size(), c.alarm ? 1u : 0u);
    }
}

// The second alarm falls at 2147486700, past 2^31 = 2147483648. If that time were kept in 32 bits
// it would wrap to a negative number, the update 100 seconds later would seem long overdue, and a
// third alarm would go out.
TEST_F(FundsTest, RiskThrottleHoldsPastTheEndOf32BitSeconds) {
    setFunds(account, 100000, 120000);
    m_now = 2147483000;
    account->updateAccountDetail();
    m_now += 100;
    account->updateAccountDetail();
    EXPECT_EQ(messages.size(), 1u);
    m_now += 3600;  // past 2^31 seconds
    account->updateAccountDetail();
    m_now += 100;
    account->updateAccountDetail();
    EXPECT_EQ(messages.size(), 2u);
}

// The row used is the one with the highest threshold the balance reaches, equality included:
// 900000 takes the 0 row at 50%, 1000000 the upper row at 30%. A message goes out only when the
// rate changes, so five updates give three messages.
TEST_F(FundsTest, MarginCapMessageFollowsTheRowOfTheBalance) {
    CFtMarginRateLimit low, high;
    low.m_dBalanceThreshold = 0;
    low.m_dMarginRate = 0.5;
    high.m_dBalanceThreshold = 1000000;
    high.m_dMarginRate = 0.3;
    TraderTestAccess::config(*account).m_compliance.m_marginRateLimits = {low, high};
    const std::string prefix = "s1, 您账户当前动态权益为";
    const std::string toHigh = prefix + "1000000.00(大于或者等于1000000.00), 保证金比率上限调整为30.00%！";
    const std::string toLow = prefix + "900000.00(大于或者等于0.00), 保证金比率上限调整为50.00%！";

    for (double balance : {900000.0, 900000.0, 1000000.0, 1000000.0, 900000.0}) {
        // Zero margin keeps the risk at 0, so no risk alarm gets into the captured messages.
        setFunds(account, balance, 0);
        account->updateAccountDetail();
    }
    // The first: from the unset rate.
    EXPECT_THAT(messages, ElementsAre(toLow, toHigh, toLow));
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dMaxMarginRate, 0.5);

    // The main account has none here: its table is empty.
    setFunds(main, 1000000, 0);
    main->updateAccountDetail();
    EXPECT_TRUE(utils::isUnset(main->getAccountDetail()->m_dMaxMarginRate));
    EXPECT_EQ(messages.size(), 3u);
}

// Order and task freezes are added together: margin 20 + 10 = 30, commission 2 + 1 = 3, frozen
// cash 33. The task parts are also reported on their own.
TEST_F(FundsTest, BalanceAvailableAndFrozenCashFromTheBooksAndTheRecord) {
    CFtAccountDetail& a = *account->getAccountDetail();
    a.m_dPreBalance = 1000;
    a.m_dDeposit = 100;
    a.m_dWithdraw = 40;
    a.m_dPreCredit = 5;
    a.m_dPreMortgage = 7;
    a.m_dMortgage = 11;
    a.m_dCredit = 9;
    // Close profit from outside the instrument books is added to theirs: 200 + 3 = 203.
    TraderTestAccess::otherCloseProfit(*account) = 3;
    CFtAccountDynamics& d = *subBook->getAccountDynamics();
    d.m_dCloseProfit = 200;
    d.m_dPositionProfit = 50;
    d.m_dCommission = 30;
    d.m_dCurrMargin = 100;
    d.m_dFrozenMargin = 20;
    d.m_dTaskFrozenMargin = 10;
    d.m_dFrozenCommission = 2;
    d.m_dTaskFrozenCommission = 1;
    d.m_dInstrumentValue = 77;
    // A second book adds field by field.
    const auto other = addInstrumentBook(account, "IC2412");
    // Margins 100 + 100 and commissions 30 + 10 show that the account sums over its books; fields
    // left at zero here must not disturb the first book's values.
    other->getAccountDynamics()->m_dCurrMargin = 100;
    other->getAccountDynamics()->m_dCommission = 10;

    account->updateAccountDetail();
    EXPECT_DOUBLE_EQ(a.m_dCloseProfit, 203);
    EXPECT_DOUBLE_EQ(a.m_dCurrMargin, 200);
    EXPECT_DOUBLE_EQ(a.m_dCommission, 40);
    EXPECT_DOUBLE_EQ(a.m_dFrozenMargin, 30);
    EXPECT_DOUBLE_EQ(a.m_dFrozenCommission, 3);
    EXPECT_DOUBLE_EQ(a.m_dFrozenCash, 33);
    EXPECT_DOUBLE_EQ(a.m_dTaskFrozenMaergin, 10);
    EXPECT_DOUBLE_EQ(a.m_dTaskFrozenCommission, 1);
    EXPECT_DOUBLE_EQ(a.m_dInstrumentValue, 77);
    // The terms are position profit, pre-balance, close profit, commission, deposit, withdrawal,
    // pre-credit, pre-mortgage and mortgage, which gives 1272. Credit is not part of it.
    const double balance = 50 + 1000 + 203 - 40 + 100 - 40 - 5 - 7 + 11;
    EXPECT_DOUBLE_EQ(a.m_dBalance, balance);
    // Margin in use and both freezes come off, and credit is added only here: 1272 - 200 - 30 - 3
    // + 9 = 1048.
    EXPECT_DOUBLE_EQ(a.m_dAvailable, balance - 200 - 30 - 3 + 9);
    EXPECT_TRUE(events.empty()) << "only postAccountUpdate signals";
}

// The first argument is money coming in, the second money going out: +5000 and then -1000 leave
// the balance 4000 above the start. The funds are already up to date when addBankTransfer returns,
// with no separate update call.
TEST_F(FundsTest, BankTransferRaisesBalanceAndAvailableWithoutSignal) {
    setFunds(account, 100000, 20000);
    account->updateAccountDetail();
    const double balance = account->getAccountDetail()->m_dBalance, available = account->getAccountDetail()->m_dAvailable;
    account->addBankTransfer(5000, 0);
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dBalance, balance + 5000);
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dAvailable, available + 5000);
    account->addBankTransfer(0, 1000);
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dBalance, balance + 4000);
    EXPECT_TRUE(events.empty());
}

// The other balance counts on both sides of the division: (1100000 + 100000) / (1000000 + 100000),
// about 1.09, against 1100000 / 1000000 = 1.1 without it.
TEST_F(FundsTest, NetAssetValueNeedsInitialMoneyAndOtherBalance) {
    CFtAccountConfig& config = TraderTestAccess::config(*account);
    setFunds(account, 1100000, 0);
    account->updateAccountDetail();
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dNav, 0) << "unset initial money leaves it";
    config.m_dInitMoney = 1000000;
    config.m_dOtherBalance = 0;
    account->updateAccountDetail();
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dNav, 1.1);
    config.m_dOtherBalance = 100000;
    account->updateAccountDetail();
    EXPECT_DOUBLE_EQ(account->getAccountDetail()->m_dNav, 1200000.0 / 1100000.0);
}

// Receivers get a snapshot with equal content but its own address, so later updates of the live
// record do not change what they hold.
TEST_F(FundsTest, PostAccountUpdateSignalsACopy) {
    setFunds(account, 1000, 0);
    account->postAccountUpdate();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_NE(accounts[0], account->getAccountDetail());
    EXPECT_EQ(*accounts[0], *account->getAccountDetail());
}

// ---- Store keys and the day's task record.

class TaskStoreTest : public BookTest {
protected:
    void SetUp() override {
        BookTest::SetUp();
        ref = addInstrumentBook(account);
    }
    // Looks under the key of the client's current trading day, so a test that changes the day must
    // do so before it saves and reads.
    bson::BSONObj stored(const std::shared_ptr<CTraderSubAccount>& book) {
        return CPersistService::instance()->get(book->getTaskKey(), STORE_TRADE_DATA);
    }
    std::shared_ptr<CTraderInstrumentRef> ref;
};

// The task key ends in the trading day and so starts afresh each day, while the info key has no
// day in it. The main account's empty id still keeps its place, which leaves two separators side
// by side.
TEST_F(TaskStoreTest, KeysNameTheSubAccountAndTheTradingDay) {
    const std::string prefix = client->getStoreKey() + "____";
    EXPECT_EQ(client->getStoreKey(), "trader1____" + client->getAccountInfo().toBaseKey());
    EXPECT_EQ(account->getInfoKey(), prefix + "initInfos____s1");
    EXPECT_EQ(account->getTaskKey(), prefix + "taskInfos____s1____20241212");
    EXPECT_EQ(main->getTaskKey(), prefix + "taskInfos________20241212");
}

// Both flags are needed, so they are raised one at a time with a save after each. A save before
// initialisation could replace the day's stored record with an incomplete list.
TEST_F(TaskStoreTest, TasksAreSavedOnlyWhileLoggedInAndInitialised) {
    ref->createTask(taskRecord(1, OPT_OPEN_LONG, 2));
    account->saveTasks();
    EXPECT_TRUE(stored(account).isEmpty());
    TraderTestAccess::setLogined(client, true);
    account->saveTasks();
    EXPECT_TRUE(stored(account).isEmpty()) << "not initialised";

    TraderTestAccess::setInitDone(client, true);
    account->saveTasks();
    std::vector<CFtTaskDetail> saved;
    ASSERT_TRUE(utils::readField(stored(account), "tasks", saved));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].m_nTaskId, 1);
    EXPECT_EQ(saved[0].m_param, ref->getTasks().at(1)->getTaskDetail()->m_param);
    EXPECT_TRUE(stored(main).isEmpty()) << "each book its own key";
}

TEST_F(TaskStoreTest, ATaskChangeSavesAndSignalsUnlessItsStatusIsUnknown) {
    LoginResponse login;
    login.TradingDay = "20241213";  // a key of its own
    TraderTestAccess::setLoginResponse(client, login);
    TraderTestAccess::setReady(client);
    const auto unknown = taskRecord(2, OPT_OPEN_LONG, 1, TASK_UNKNOWN);
    ref->createTask(unknown);
    // The freezes are still recomputed and the account posted for a task of unknown status; only
    // the save and the task signal are held back.
    EXPECT_THAT(events, ElementsAre("account"));
    EXPECT_TRUE(stored(account).isEmpty());

    ref->createTask(taskRecord(3, OPT_OPEN_LONG, 1));
    EXPECT_THAT(events, ElementsAre("account", "account", "task 3"));
    std::vector<CFtTaskDetail> saved;
    ASSERT_TRUE(utils::readField(stored(account), "tasks", saved));
    // A save writes the book's whole task list, so the unknown task is stored along with the one
    // that caused the save.
    EXPECT_EQ(saved.size(), 2u);
}

}  // namespace
}  // namespace booktest
